#pragma once
// One function per route of the server API. Each builds the route's request from its arguments,
// makes one call through `request` and returns the typed result unchanged: turning a failure
// into a core error is the caller's, by the route's rule (api::ks_err_from_api_error).
//
//   auto r = fetch_username(core.client, account, key);
//   if (!r && r.error().tag() == api::RequestErrorTag::Endpoint) ... // no user has that key
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "ks/api/messages.h"
#include "ks/api/messages_routes.h"
#include "ks/core/ks.h"
#include "ks/model/account.h"
#include "ks/model/digest.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"
#include "ks/net/request.h"
#include "ks/net/upsert_body.h"

namespace ks::net {

// Accounts and sub-accounts.
RequestResult<api::NewAccountRoute> send_new_account(const core::NetworkClient& client,
                                                     const model::Account& account,
                                                     std::string username,
                                                     model::PublicKey public_key,
                                                     model::SignedMeta root_folder);
RequestResult<api::NewSubAccountRoute> send_new_sub_account(
    const core::NetworkClient& client, const model::Account& account, std::string username,
    model::PublicKey public_key, model::SignedMeta root_folder, std::uint32_t counter);
RequestResult<api::ListSubAccountsRoute> fetch_sub_accounts(const core::NetworkClient& client,
                                                            const model::Account& account);
RequestResult<api::DeleteSubAccountRoute> send_delete_sub_account(const core::NetworkClient& client,
                                                                  const model::Account& account,
                                                                  std::string username);

// Documents and metadata.
RequestResult<api::ChangeDocRoute> send_document_content(const core::NetworkClient& client,
                                                         const model::Account& account,
                                                         api::FileDiff diff,
                                                         api::EncryptedDocument new_content);
RequestResult<api::UpsertRoute> send_file_metadata(const core::NetworkClient& client,
                                                   const model::Account& account,
                                                   std::vector<api::FileDiff> updates);
// The upsert of a body written a change at a time (upsert_body.h): the same request as
// send_file_metadata of its list. `body` keeps the bytes sent, whatever the reply.
RequestResult<api::UpsertRoute> send_file_metadata(const core::NetworkClient& client,
                                                   const model::Account& account, UpsertBody& body);
// As send_file_metadata, `updates` handed back once the request is encoded (whatever the reply;
// empty when it failed before that), so that a caller records what the server took from the
// list it sent instead of holding a second copy of it all the while.
RequestResult<api::UpsertRoute> send_file_metadata_keeping(const core::NetworkClient& client,
                                                           const model::Account& account,
                                                           std::vector<api::FileDiff>& updates);
RequestResult<api::GetDocumentRoute> fetch_document_content(const core::NetworkClient& client,
                                                            const model::Account& account,
                                                            const base::Uuid& id,
                                                            const model::Hmac& hmac);
RequestResult<api::GetFileIdsRoute> fetch_file_ids(const core::NetworkClient& client,
                                                   const model::Account& account);
RequestResult<api::GetUpdatesRoute> fetch_updates(const core::NetworkClient& client,
                                                  const model::Account& account,
                                                  std::uint64_t since_metadata_version);

// The user directory.
RequestResult<api::GetPublicKeyRoute> fetch_public_key(const core::NetworkClient& client,
                                                       const model::Account& account,
                                                       std::string username);
RequestResult<api::GetUsernameRoute> fetch_username(const core::NetworkClient& client,
                                                    const model::Account& account,
                                                    model::PublicKey key);

// Usage and billing.
RequestResult<api::GetUsageRoute> fetch_usage(const core::NetworkClient& client,
                                              const model::Account& account);
RequestResult<api::StripeCheckoutRoute> fetch_checkout_url(const core::NetworkClient& client,
                                                           const model::Account& account);
RequestResult<api::StripeBillingPortalRoute> fetch_billing_portal_url(
    const core::NetworkClient& client, const model::Account& account);
RequestResult<api::CancelSubscriptionRoute> send_cancel_subscription(
    const core::NetworkClient& client, const model::Account& account);
RequestResult<api::GetSubscriptionInfoRoute> fetch_subscription_info(
    const core::NetworkClient& client, const model::Account& account);

// Debug information.
RequestResult<api::UpsertDebugInfoRoute> send_debug_info(const core::NetworkClient& client,
                                                         const model::Account& account,
                                                         api::DebugInfo debug_info);

}  // namespace ks::net
