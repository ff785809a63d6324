#include "ks/sync/vouch.h"

#include "base/debug.h"
#include "ks/diag/logging.h"
#include "ks/sync/push.h"
#include "ks/tree/tree.h"

namespace ks::sync {

namespace m = model;

namespace {

// Whether every grantee who sees the file itself can see the signer's authority on it: the
// signer's own live Write grant, given by this account, lies in the record each of them reads.
bool authority_in_record(const m::Meta& meta, const m::PublicKey& signer,
                         const m::PublicKey& account) {
  for (const auto& e : m::meta_user_access_keys(meta))
    if (!e.deleted && e.encrypted_for == signer && e.encrypted_by == account &&
        e.mode >= m::UserAccessMode::Write)
      return true;
  return false;
}

// A live grant on the file itself for someone other than the signer and this account.
bool held_by_a_third(const m::Meta& meta, const m::PublicKey& signer, const m::PublicKey& account) {
  for (const auto& e : m::meta_user_access_keys(meta))
    if (!e.deleted && e.encrypted_for != signer && e.encrypted_for != account) return true;
  return false;
}

}  // namespace

Result<void> vouch_for_unseen_authority(const core::MetadataTable& base, core::MetadataTable& local,
                                        std::span<const m::SignedMeta> taken,
                                        const m::PublicKey& account) {
  for (const auto& change : taken) {
    const base::Uuid& id = tree::signed_id(change);
    if (change.public_key == account || local.get(id)) continue;
    const m::SignedMeta* synced = base.get(id);
    if (!synced) continue;
    const m::Meta& meta = tree::meta_of(*synced);
    if (synced->public_key == account || tree::is_root(meta) || m::meta_is_deleted(meta) ||
        m::meta_owner(meta) != account)
      continue;
    if (authority_in_record(meta, synced->public_key, account) ||
        !held_by_a_third(meta, synced->public_key, account))
      continue;
    KS_LOG(diag::Level::Debug, kSyncerTarget, "a change signed again as the owner's",
           diag::field("id", id));
    if (auto r = unexpected_error(local.insert(id, *synced)); !r)
      return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace ks::sync
