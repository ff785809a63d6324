#include "ks/sync/vouch.h"

#include <optional>
#include <utility>
#include <vector>

#include "ks/api/error_convert.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/diag/logging.h"
#include "ks/net/endpoints.h"
#include "ks/sync/push.h"
#include "ks/tree/edits.h"
#include "ks/tree/tree.h"

namespace ks::sync {

namespace m = model;

namespace {

// A live grant on the file itself for someone other than the signer and this account.
bool held_by_a_third(const m::Meta& meta, const m::PublicKey& signer, const m::PublicKey& account) {
  for (const auto& e : m::meta_user_access_keys(meta))
    if (!e.deleted && e.encrypted_for != signer && e.encrypted_for != account) return true;
  return false;
}

// A live grant of write on the file itself for this account.
bool writes(const m::Meta& meta, const m::PublicKey& account) {
  for (const auto& e : m::meta_user_access_keys(meta))
    if (!e.deleted && e.encrypted_for == account && e.mode != m::UserAccessMode::Read) return true;
  return false;
}

void warn(const KsErr& e) {
  KS_LOG(diag::Level::Warn, kSyncerTarget,
         "the owner's signature over changes its grantees cannot judge was not sent",
         diag::field("error", e));
}

}  // namespace

void vouch_for_unseen_authority(const core::Ks& ks, std::span<const m::SignedMeta> taken,
                                std::span<const base::Uuid> came_to_account,
                                std::span<const base::Uuid> left_account) {
  if (taken.empty()) return;
  const tree::IdSet came_in(came_to_account.begin(), came_to_account.end());
  const tree::IdSet left(left_account.begin(), left_account.end());
  auto account = ks.keychain.cached_public_key();
  if (!account) return warn(account.error());
  std::vector<m::SignedMeta> olds;
  {
    auto tx = core::ro_transaction(ks);
    const auto& base = tx->table<core::kBaseMetadata>();
    const auto& local = tx->table<core::kLocalMetadata>();
    for (const auto& change : taken) {
      const base::Uuid& id = tree::signed_id(change);
      const m::SignedMeta* synced = base.get(id);
      if (!synced || !(*synced == change) || change.public_key == *account || local.get(id) ||
          came_in.contains(id))
        continue;
      const m::Meta& meta = tree::meta_of(*synced);
      if (left.contains(id)) {
        if (!m::meta_is_deleted(meta) && writes(meta, *account)) olds.push_back(*synced);
        continue;
      }
      if (tree::is_root(meta) || m::meta_is_deleted(meta) || m::meta_owner(meta) != *account)
        continue;
      if (!held_by_a_third(meta, synced->public_key, *account)) continue;
      olds.push_back(*synced);
    }
  }
  if (olds.empty()) return;
  std::vector<m::SignedMeta> signed_again;
  std::vector<m::FileDiff> updates;
  for (auto& old : olds) {
    auto again = tree::sign_meta(tree::meta_of(old), ks.keychain);
    if (!again) return warn(again.error());
    KS_LOG(diag::Level::Debug, kSyncerTarget, "a change signed again as the owner's",
           diag::field("id", tree::signed_id(old)));
    signed_again.push_back(*again);
    updates.push_back(m::FileDiff{std::move(old), std::move(*again)});
  }
  auto user = ks.keychain.cached_account();
  if (!user) return warn(user.error());
  // The server takes a request whole or not at all. One record it refuses (its file deleted or
  // changed by another since the pull) must not keep the owner's signature from the others:
  // their grantees would refuse them for good, since the next pull brings nothing new to vouch
  // for. So a refused request is sent again a record at a time.
  std::vector<bool> sent_ok(updates.size(), true);
  auto sent = net::send_file_metadata(ks.client, **user, updates);
  if (!sent) {
    if (sent.error().tag() != api::RequestErrorTag::Endpoint || updates.size() == 1)
      return warn(
          api::ks_err_from_api_error<api::Route::UpsertFileMetadataV2>(std::move(sent.error())));
    for (std::size_t i = 0; i < updates.size(); ++i) {
      auto one = net::send_file_metadata(ks.client, **user, {updates[i]});
      if (one) continue;
      sent_ok[i] = false;
      const bool still_refused = one.error().tag() == api::RequestErrorTag::Endpoint;
      warn(api::ks_err_from_api_error<api::Route::UpsertFileMetadataV2>(std::move(one.error())));
      if (!still_refused) return;  // the server went away: the rest fails the same
    }
  }
  // What the server holds now, where this device has not moved on meanwhile; otherwise the next
  // pull brings it.
  auto tx = core::rw_transaction(ks);
  if (!tx) return warn(tx.error());
  auto& base = (*tx)->table<core::kBaseMetadata>();
  const auto& local = (*tx)->table<core::kLocalMetadata>();
  for (std::size_t i = 0; i < signed_again.size(); ++i) {
    if (!sent_ok[i]) continue;
    const base::Uuid& id = tree::signed_id(signed_again[i]);
    const m::SignedMeta* synced = base.get(id);
    if (!synced || local.get(id) || !(tree::meta_of(*synced) == tree::meta_of(signed_again[i])))
      continue;
    if (auto r = unexpected_error(base.insert(id, std::move(signed_again[i]))); !r)
      return warn(r.error());
  }
  if (auto r = tx->commit(); !r) warn(r.error());
}

}  // namespace ks::sync
