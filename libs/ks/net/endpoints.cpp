/*
 * Gives server calls a typed function each: it packs its arguments into the route's request type,
 * hands that to the shared request template with the client and the account, and returns the
 * outcome unchanged. The route named as template argument ties the request to its reply and error
 * types. No state is held between calls and no error is converted here; callers do that, as
 * fetch_doc does. Metadata updates can be sent in three ways, which differ in what the caller
 * still has afterwards.
 */
#include "ks/net/endpoints.h"

#include <utility>

namespace ks::net {

using model::Account;

// The username and the root folder are moved into the request, so a caller that wants to try again
// after a failure must have passed copies.
RequestResult<api::NewAccountRoute> send_new_account(const core::NetworkClient& client,
                                                     const Account& account, std::string username,
                                                     model::PublicKey public_key,
                                                     model::SignedMeta root_folder) {
  return request<api::NewAccountRoute>(
      client, account,
      api::NewAccountRequestV2{std::move(username), public_key, std::move(root_folder)});
}

// Like a new account, with a counter added. The counter is passed on as given; choosing it is up
// to the caller.
RequestResult<api::NewSubAccountRoute> send_new_sub_account(
    const core::NetworkClient& client, const Account& account, std::string username,
    model::PublicKey public_key, model::SignedMeta root_folder, std::uint32_t counter) {
  return request<api::NewSubAccountRoute>(
      client, account,
      api::NewSubAccountRequest{std::move(username), public_key, std::move(root_folder), counter});
}

RequestResult<api::ListSubAccountsRoute> fetch_sub_accounts(const core::NetworkClient& client,
                                                            const Account& account) {
  return request<api::ListSubAccountsRoute>(client, account, api::EmptyRequest{});
}

RequestResult<api::DeleteSubAccountRoute> send_delete_sub_account(const core::NetworkClient& client,
                                                                  const Account& account,
                                                                  std::string username) {
  // Shares its request type with the public key lookup, since both need just a username. A change
  // to that type reaches both calls.
  return request<api::DeleteSubAccountRoute>(client, account,
                                             api::GetPublicKeyRequest{std::move(username)});
}

// The metadata change and the new body travel in one request, so this call never sends one without
// the other.
RequestResult<api::ChangeDocRoute> send_document_content(const core::NetworkClient& client,
                                                         const Account& account, api::FileDiff diff,
                                                         api::EncryptedDocument new_content) {
  return request<api::ChangeDocRoute>(
      client, account, api::ChangeDocRequestV2{std::move(diff), std::move(new_content)});
}

// Uses up the list: a caller that moves it in no longer has it after the call, whether or not the
// call succeeded.
RequestResult<api::UpsertRoute> send_file_metadata(const core::NetworkClient& client,
                                                   const Account& account,
                                                   std::vector<api::FileDiff> updates) {
  return request<api::UpsertRoute>(client, account, api::UpsertRequestV2{std::move(updates)});
}

// For a body the caller has already written out: its bytes and the end of its value go to
// request_written, and no UpsertRequestV2 is built here. The parameter is a non-const reference,
// so a temporary cannot be passed, and the body remains the caller's object.
RequestResult<api::UpsertRoute> send_file_metadata(const core::NetworkClient& client,
                                                   const Account& account, UpsertBody& body) {
  return request_written<api::UpsertRoute>(client, account, body.bytes(), body.value_end());
}

// Sends the list without copying it here and puts it back into `updates` before returning. During
// the call `updates` is in a moved-from state, so nothing else may read it until the call ends.
RequestResult<api::UpsertRoute> send_file_metadata_keeping(const core::NetworkClient& client,
                                                           const model::Account& account,
                                                           std::vector<api::FileDiff>& updates) {
  api::UpsertRequestV2 kept;
  // The wire format is spelled out only because the pointer to `kept` comes after it in the
  // argument list. The request is handed back through that pointer.
  auto r = request<api::UpsertRoute>(client, account, api::UpsertRequestV2{std::move(updates)},
                                     api::WireFormat::Bincode, &kept);
  // Runs before the outcome is looked at, so a failed call takes the same path as a successful
  // one.
  updates = std::move(kept.updates);
  return r;
}

// The id alone does not name a body; the HMAC selects the version. Comparing the body that arrives
// with that HMAC is left to the check given to fetch_doc.
RequestResult<api::GetDocumentRoute> fetch_document_content(const core::NetworkClient& client,
                                                            const Account& account,
                                                            const base::Uuid& id,
                                                            const model::Hmac& hmac) {
  return request<api::GetDocumentRoute>(client, account, api::GetDocumentRequest{id, hmac});
}

RequestResult<api::GetFileIdsRoute> fetch_file_ids(const core::NetworkClient& client,
                                                   const Account& account) {
  return request<api::GetFileIdsRoute>(client, account, api::EmptyRequest{});
}

// The version is sent as given and is not advanced here, so the caller keeps track of how far it
// has come.
RequestResult<api::GetUpdatesRoute> fetch_updates(const core::NetworkClient& client,
                                                  const Account& account,
                                                  std::uint64_t since_metadata_version) {
  return request<api::GetUpdatesRoute>(client, account,
                                       api::GetUpdatesRequestV2{since_metadata_version});
}

RequestResult<api::GetPublicKeyRoute> fetch_public_key(const core::NetworkClient& client,
                                                       const Account& account,
                                                       std::string username) {
  return request<api::GetPublicKeyRoute>(client, account,
                                         api::GetPublicKeyRequest{std::move(username)});
}

// The lookup in the other direction from the one above: it asks by key and not by username.
RequestResult<api::GetUsernameRoute> fetch_username(const core::NetworkClient& client,
                                                    const Account& account, model::PublicKey key) {
  return request<api::GetUsernameRoute>(client, account, api::GetUsernameRequest{key});
}

// An empty request has no parameters of its own, so the account is all that tells one caller's
// request from another's. The checkout, billing portal, cancellation and subscription calls below
// work the same way.
RequestResult<api::GetUsageRoute> fetch_usage(const core::NetworkClient& client,
                                              const Account& account) {
  return request<api::GetUsageRoute>(client, account, api::EmptyRequest{});
}

RequestResult<api::StripeCheckoutRoute> fetch_checkout_url(const core::NetworkClient& client,
                                                           const Account& account) {
  return request<api::StripeCheckoutRoute>(client, account, api::EmptyRequest{});
}

RequestResult<api::StripeBillingPortalRoute> fetch_billing_portal_url(
    const core::NetworkClient& client, const Account& account) {
  return request<api::StripeBillingPortalRoute>(client, account, api::EmptyRequest{});
}

RequestResult<api::CancelSubscriptionRoute> send_cancel_subscription(
    const core::NetworkClient& client, const Account& account) {
  return request<api::CancelSubscriptionRoute>(client, account, api::EmptyRequest{});
}

RequestResult<api::GetSubscriptionInfoRoute> fetch_subscription_info(
    const core::NetworkClient& client, const Account& account) {
  return request<api::GetSubscriptionInfoRoute>(client, account, api::EmptyRequest{});
}

// The report is moved into the request, so a caller that hands over a temporary causes no copy
// here.
RequestResult<api::UpsertDebugInfoRoute> send_debug_info(const core::NetworkClient& client,
                                                         const Account& account,
                                                         api::DebugInfo debug_info) {
  return request<api::UpsertDebugInfoRoute>(client, account,
                                            api::UpsertDebugInfoRequest{std::move(debug_info)});
}

}  // namespace ks::net
