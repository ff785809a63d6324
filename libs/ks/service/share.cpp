/*
 * Grants, withdraws and lists access to files between users, with each call inside a logging span.
 * Granting and withdrawing take the same route: the change is staged on a local view within a
 * write transaction and announced once that has succeeded. Withdrawing by name and rejecting a
 * share only work out a public key and hand it to delete_share, which does the writing and the
 * announcing. The table of user names ties names to keys: sharing fills it, withdrawing by name
 * searches it, and the listings read it.
 */
#include "ks/service/share.h"

#include <utility>

#include "ks/api/error_convert.h"
#include "ks/core/events.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/model/username.h"
#include "ks/net/endpoints.h"
#include "ks/service/files_frame.h"
#include "ks/tree/attachments_filter.h"
#include "ks/tree/edits_share.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_usage.h"

namespace ks::service {

namespace {

// Passes a failure on under another result type, so that a failed Result<T> can end a function
// returning Result<void>. `r` must hold an error, which is moved out and not to be read again.
template <class T>
std::unexpected<KsErr> share_pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// Letters A-Z match their small forms; every other byte must be equal.
bool same_name_ascii_case(std::string_view a, std::string_view b) {
  // The loop indexes both names with one counter, so lengths must agree first; changing A-Z to
  // small letters never alters a length.
  if (a.size() != b.size()) return false;
  // Unlike std::tolower this does not depend on the locale, and it leaves the bytes of multi-byte
  // UTF-8 characters alone.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

// The returned function holds a reference to `ks`, not a copy, so `ks` must outlive it.
PublicKeyLookup server_public_key_lookup(const core::Ks& ks) {
  return [&ks](const model::Account& account,
               const std::string& username) -> Result<model::PublicKey> {
    auto reply = net::fetch_public_key(ks.client, account, username);
    if (!reply)
      return std::unexpected(
          api::ks_err_from_api_error<api::Route::GetPublicKey>(std::move(reply.error())));
    return reply->key;
  };
}

Result<void> share_file(const core::Ks& ks, const base::Uuid& id, std::string_view username,
                        tree::ShareMode mode) {
  return share_file(ks, id, username, mode, server_public_key_lookup(ks));
}

Result<void> share_file(const core::Ks& ks, const base::Uuid& id, std::string_view username,
                        tree::ShareMode mode, const PublicKeyLookup& lookup) {
  return in_service_span(
      kShareServiceTarget, "share_file",
      [&] {
        return std::vector<diag::Field>{diag::field("id", id), diag::field("username", username),
                                        diag::field("mode", mode)};
      },
      [&]() -> Result<void> {
        auto account = ks.keychain.cached_account();
        if (!account) return share_pass(account);
        // The same lowered text goes to the lookup and into the table: "Bob" is asked for and
        // recorded as "bob".
        const std::string lowered = model::lower_username(username);
        // Only a key the server vouches for is shared with, and the server is asked before any
        // lock is taken.
        auto sharee = lookup(**account, lowered);
        if (!sharee) return share_pass(sharee);
        // The name is recorded with the share or not at all: a refused share leaves nothing.
        auto r = core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
          if (auto n = unexpected_error(tx->table<core::kUsernames>().insert(*sharee, lowered));
              !n)
            return share_pass(n);
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          return tree::stage_share(tree, id, *sharee, mode, keychain, ServiceCommit{});
        });
        // Announced only after the transaction has returned, so a listener that reads at once
        // finds the change, and a failed one is silent.
        if (r) core::meta_changed(ks.events, core::actor::User{});
        return r;
      });
}

Result<void> unshare_file(const core::Ks& ks, const base::Uuid& id, std::string_view username) {
  return in_service_span(
      kShareServiceTarget, "unshare_file",
      [&] {
        return std::vector<diag::Field>{diag::field("id", id), diag::field("username", username)};
      },
      [&]() -> Result<void> {
        std::optional<model::PublicKey> key;
        {
          // The inner scope ends the read transaction before delete_share opens its write
          // transaction; the key is copied out and stays valid.
          auto tx = core::ro_transaction(ks);
          for (const auto& [k, name] : tx->table<core::kUsernames>().get()) {
            // Skipping the placeholder keeps a request for "<unknown>" from hitting whichever user
            // happens to carry it. The first match in the table's order wins.
            if (name == tree::kUnknownUser || !same_name_ascii_case(name, username)) continue;
            key = k;
            break;
          }
        }
        // This has to stop here: delete_share takes an empty key to mean every live grant, so an
        // unknown name would withdraw the file from everybody.
        if (!key) return fail(KsErrKind::ShareNonexistent);
        return delete_share(ks, id, key);
      });
}

Result<void> delete_share(const core::Ks& ks, const base::Uuid& id,
                          const std::optional<model::PublicKey>& maybe_for) {
  return in_service_span(
      kShareServiceTarget, "delete_share",
      [&] {
        return std::vector<diag::Field>{diag::field("id", id),
                                        diag::field("maybe_encrypted_for", maybe_for)};
      },
      [&]() -> Result<void> {
        auto r = core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          return tree::stage_delete_share(tree, id, maybe_for, keychain, ServiceCommit{});
        });
        if (r) core::meta_changed(ks.events, core::actor::User{});
        return r;
      });
}

Result<void> reject_share(const core::Ks& ks, const base::Uuid& id) {
  return in_service_span(
      kShareServiceTarget, "reject_share",
      [&] { return std::vector<diag::Field>{diag::field("id", id)}; },
      [&]() -> Result<void> {
        auto own = ks.keychain.cached_public_key();
        // A failure must not go on without a key, for the same reason as in unshare_file. With the
        // key, only this account's grant is withdrawn.
        if (!own) return share_pass(own);
        return delete_share(ks, id, *own);
      });
}

Result<std::vector<tree::File>> get_pending_shares(const core::Ks& ks) {
  return in_service_span(
      kShareServiceTarget, "get_pending_shares", [] { return std::vector<diag::Field>{}; },
      [&]() -> Result<std::vector<tree::File>> {
        // The tree, the attachments filter and the user names are all read in one transaction, so
        // they describe the same state.
        return core::in_read_transaction(
            ks, [&](const core::ReadTx& tx) -> Result<std::vector<tree::File>> {
              auto tree = local_view(tx.db());
              auto keychain = ks.keychain;
              auto ids = tree::get_pending_shares_tree(tree, keychain);
              if (!ids) return share_pass(ids);
              // Filtering works on ids, before to_files, so only the entries that are kept get
              // turned into files.
              if (!ks.config.list_attachments) {
                auto kept = tree::exclude_attachments(tree, *ids);
                if (!kept) return share_pass(kept);
                ids = std::move(*kept);
              }
              return tree::to_files(tree, keychain, *ids, tx->table<core::kUsernames>(), false);
            });
      });
}

std::vector<std::string> known_usernames(const core::Ks& ks) {
  // Stays an empty span unless debug logging is on, and is entered either way.
  diag::Span span;
  if (diag::log_enabled(diag::Level::Debug))
    span = diag::Span(diag::Level::Debug, kShareServiceTarget, "known_usernames", {});
  auto entered = span.enter();
  auto tx = core::ro_transaction(ks);
  std::vector<std::string> out;
  // The names are copied, so the result does not depend on the transaction, which ends with this
  // function.
  for (const auto& [key, name] : tx->table<core::kUsernames>().get()) out.push_back(name);
  return out;
}

}  // namespace ks::service
