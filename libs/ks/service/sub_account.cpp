/*
 * Creates, lists, deletes and exports sub-accounts on behalf of the signed-in account, which is
 * read from the keychain and signs in for each request. Creation takes the next counter from the
 * server, derives the key from it and sends both the public key and the counter back. Export goes
 * the other way: it fetches the list, derives the key again from the listed name and counter, and
 * compares public keys before handing anything out. Each public function runs inside a logging
 * span that also reports its failure.
 */
#include "ks/service/sub_account.h"

#include "ks/api/error_convert.h"
#include "ks/net/endpoints.h"
#include "ks/core/ks.h"
#include "ks/model/account_phrase.h"
#include "ks/model/meta_builders.h"
#include "ks/model/sub_account.h"
#include "ks/model/username.h"
#include "ks/service/account_text.h"
#include "ks/diag/logging.h"

namespace ks::service {

namespace {

// Runs `body` inside a debug span and passes its result through unchanged. `body` must return a
// Result, since failure is tested and its error logged here. The span exists only when debug
// logging is on, but errors are logged in either case. Successful results are not logged, so an
// exported key stays out of the log as long as it is not put into `fields`.
template <class Body>
auto in_sub_account_span(std::string_view name, std::vector<diag::Field> fields, Body&& body) {
  diag::Span span;
  if (diag::log_enabled(diag::Level::Debug)) span = diag::Span(diag::Level::Debug, kSubAccountTarget, name, fields);
  // Has to live until the function returns, so that the body and the error line both fall inside
  // the span.
  auto entered = span.enter();
  auto result = body();
  if (!result) KS_LOG(diag::Level::Error, kSubAccountTarget, "", diag::field("error", result.error()));
  return result;
}

// Finds a sub-account by its full name, such as "alice+backup", and rebuilds its account from the
// parent's. The name is lower-cased first and then compared exactly. The list comes through
// `list_sub_accounts`, so a failed fetch is logged in that span and again in the caller's.
Result<model::Account> get_sub_account(const core::Ks& ks, std::string_view username) {
  auto parent = ks.keychain.cached_account();
  if (!parent) return std::unexpected(std::move(parent.error()));
  const std::string wanted = model::lower_username(username);
  auto listed = list_sub_accounts(ks);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const auto& info : *listed) {
    if (info.username != wanted) continue;
    auto sub = model::derive_sub_account(**parent, info.username, info.counter);
    if (!sub) return sub;
    // A different public key means the derived private key does not belong to the listed account,
    // so exporting it would give the user a key that does not open it.
    if (model::account_public_key(*sub) != info.public_key)
      return fail(KsErrKind::UsernamePublicKeyMismatch);
    return sub;
  }
  return fail(KsErrKind::UsernameNotFound);
}

}  // namespace

Result<std::string> create_sub_account(const core::Ks& ks, std::string_view label) {
  return in_sub_account_span(
      "create_sub_account", {diag::field("label", label)}, [&]() -> Result<std::string> {
        auto parent = ks.keychain.cached_account();
        if (!parent) return std::unexpected(std::move(parent.error()));
        // Only the label is lower-cased; the parent's name is used as it stands.
        std::string username = (*parent)->username + "+" + model::lower_username(label);
        // Checked on the whole name after folding, because lower-casing can change the number of
        // bytes. For "alice" the prefix "alice+" takes 6 of the 32 bytes, leaving 26 for the
        // label.
        if (!model::username_fits(username)) return fail(KsErrKind::UsernameInvalid);
        auto listed = net::fetch_sub_accounts(ks.client, **parent);
        if (!listed)
          return std::unexpected(
              api::ks_err_from_api_error<api::Route::ListSubAccounts>(std::move(listed.error())));
        // The same counter goes into the derivation and into the request. Were they to differ, the
        // listed counter would no longer lead back to this key and the export would fail with
        // UsernamePublicKeyMismatch.
        const std::uint32_t counter = listed->next_counter;
        auto sub = model::derive_sub_account(**parent, username, counter);
        if (!sub) return std::unexpected(std::move(sub.error()));
        auto root = model::new_root_meta(*sub);
        if (!root) return std::unexpected(std::move(root.error()));
        // The root belongs to the sub-account and is signed with its key, whereas the request
        // below is made as the parent.
        auto signed_root = model::sign_file_metadata_with_account(std::move(*root), *sub);
        if (!signed_root) return std::unexpected(std::move(signed_root.error()));
        auto made = net::send_new_sub_account(ks.client, **parent, username,
                                                       model::account_public_key(*sub),
                                                       std::move(*signed_root), counter);
        if (!made)
          return std::unexpected(
              api::ks_err_from_api_error<api::Route::NewSubAccount>(std::move(made.error())));
        return username;
      });
}

Result<std::vector<api::SubAccountInfo>> list_sub_accounts(const core::Ks& ks) {
  return in_sub_account_span(
      "list_sub_accounts", {}, [&]() -> Result<std::vector<api::SubAccountInfo>> {
        auto parent = ks.keychain.cached_account();
        if (!parent) return std::unexpected(std::move(parent.error()));
        auto listed = net::fetch_sub_accounts(ks.client, **parent);
        if (!listed)
          return std::unexpected(
              api::ks_err_from_api_error<api::Route::ListSubAccounts>(std::move(listed.error())));
        // Only the entries are passed on; the next counter, which creation needs, is dropped, so
        // creation fetches the list itself.
        return std::move(listed->sub_accounts);
      });
}

Result<void> delete_sub_account(const core::Ks& ks, std::string_view username) {
  return in_sub_account_span(
      "delete_sub_account", {diag::field("username", username)}, [&]() -> Result<void> {
        auto parent = ks.keychain.cached_account();
        if (!parent) return std::unexpected(std::move(parent.error()));
        // Takes the full name, not the label, and sends it without consulting the list first:
        // whether it exists is for the server to say.
        auto gone = net::send_delete_sub_account(ks.client, **parent,
                                                          model::lower_username(username));
        if (!gone)
          return std::unexpected(
              api::ks_err_from_api_error<api::Route::DeleteSubAccount>(std::move(gone.error())));
        return {};
      });
}

Result<std::string> export_sub_account_private_key(const core::Ks& ks, std::string_view username) {
  return in_sub_account_span("export_sub_account_private_key", {diag::field("username", username)},
                             [&]() -> Result<std::string> {
                               auto sub = get_sub_account(ks, username);
                               if (!sub) return std::unexpected(std::move(sub.error()));
                               return account_key_text(sub->private_key);
                             });
}

Result<std::string> export_sub_account_phrase(const core::Ks& ks, std::string_view username) {
  return in_sub_account_span(
      "export_sub_account_phrase", {diag::field("username", username)}, [&]() -> Result<std::string> {
        auto sub = get_sub_account(ks, username);
        if (!sub) return std::unexpected(std::move(sub.error()));
        auto words = model::account_key_to_phrase(*sub);
        if (!words) return std::unexpected(std::move(words.error()));
        std::string text;
        for (const auto& w : *words) {
          // A space goes before each word but the first, so the phrase has no space at either end.
          if (!text.empty()) text += ' ';
          text += w;
        }
        return text;
      });
}

}  // namespace ks::service
