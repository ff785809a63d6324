#pragma once
// Sharing: adding a grant for another user, and withdrawing grants. A withdrawn grant stays in
// the list marked deleted, so the server and other clients see the withdrawal as a signed change.
#include <algorithm>
#include <optional>
#include <vector>

#include "ks/tree/edits.h"
#include "ks/tree/file.h"

namespace ks::tree {

namespace detail {
// The shared copy with a grant for `sharee` appended (an earlier grant for the sharee, live
// with the other mode or withdrawn, is replaced).
template <class Tree, KeychainLike K, class Granting>
Result<model::SignedMeta> shared_copy(CachingTree<Tree>& tree, const base::Uuid& id,
                                      const model::PublicKey& sharee, ShareMode mode, K& keychain,
                                      Granting&& granting_access) {
  auto own = keychain.cached_public_key();
  if (!own) return std::unexpected(std::move(own.error()));
  auto deleted = is_deleted(tree, id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (*deleted) return fail(KsErrTag::FileNonexistent);
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  base::Uuid target = id;
  if (const auto* link = model::as_link(meta_file_type(meta_of(*file)))) target = link->target;
  const model::SignedMeta* t = tree.maybe_find(target);
  if (!t) return fail(KsErrTag::FileNonexistent);
  model::Meta m = meta_of(*t);
  if (is_root(m)) return fail(KsErrTag::RootModificationInvalid);
  auto access = granting_access(tree, *own, target);
  if (!access) return std::unexpected(std::move(access.error()));
  if (!*access || **access == model::UserAccessMode::Read)
    return fail(KsErrTag::InsufficientPermission);
  const model::UserAccessMode wanted =
      mode == ShareMode::Write ? model::UserAccessMode::Write : model::UserAccessMode::Read;
  auto& grants = meta_user_access_keys(m);
  bool has_entry = false;
  for (const auto& e : grants) {
    if (e.encrypted_for != sharee) continue;
    has_entry = true;
    if (!e.deleted && e.mode == wanted) return fail(KsErrTag::ShareAlreadyExists);
  }
  if (has_entry)
    std::erase_if(grants,
                  [&](const model::UserAccessInfo& e) { return e.encrypted_for == sharee; });
  auto account = keychain.cached_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto key = decrypt_key(tree, target, keychain);
  if (!key) return std::unexpected(std::move(key.error()));
  auto grant = new_user_access_info(**account, *own, sharee, *key, wanted);
  if (!grant) return std::unexpected(std::move(grant.error()));
  grants.push_back(std::move(*grant));
  return sign_meta(std::move(m), keychain);
}
}  // namespace detail

// Shares `id` (a link's target when `id` is a link) with `sharee`. The account needs Write or
// Owner on it; sharing with oneself or the owner is left to validation (SelfShare).
template <class Tree, KeychainLike K, class Commit>
Result<void> stage_share(CachingTree<Tree>& tree, const base::Uuid& id,
                         const model::PublicKey& sharee, ShareMode mode, K& keychain,
                         Commit&& commit) {
  auto s = tree::detail::shared_copy(tree, id, sharee, mode, keychain,
                                     [](auto& t, const model::PublicKey& pk, const base::Uuid& f) {
                                       return access_mode(t, pk, f);
                                     });
  if (!s) return std::unexpected(std::move(s.error()));
  return tree::detail::commit_one(tree, std::move(*s), keychain, commit);
}

template <class Tree, KeychainLike K>
Result<void> stage_share_staged(CachingTree<Tree>& tree, const base::Uuid& id,
                                const model::PublicKey& sharee, ShareMode mode, K& keychain) {
  auto s = tree::detail::shared_copy(tree, id, sharee, mode, keychain,
                                     [](auto& t, const model::PublicKey& pk, const base::Uuid& f) {
                                       return find_owned(t, pk, f);
                                     });
  if (!s) return std::unexpected(std::move(s.error()));
  return tree::detail::stage_one(tree, std::move(*s));
}

namespace detail {
// Marks the live grants for `maybe_for` (every live grant without it) withdrawn.
template <FileTree T, KeychainLike K>
Result<model::SignedMeta> withdrawn_copy(const T& tree, const base::Uuid& id,
                                         const std::optional<model::PublicKey>& maybe_for,
                                         K& keychain) {
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  model::Meta m = meta_of(*file);
  bool changed = false;
  for (auto& e : meta_user_access_keys(m)) {
    if (e.deleted || (maybe_for && e.encrypted_for != *maybe_for)) continue;
    e.deleted = true;
    changed = true;
  }
  if (!changed) return fail(KsErrTag::ShareNonexistent);
  return sign_meta(std::move(m), keychain);
}

// Follows parents from `id` (itself excluded), collecting them; ends at the root, outside the
// tree or on a parent met before.
template <FileTree T>
IdSet parents_up(const T& tree, const base::Uuid& id) {
  IdSet out;
  const model::SignedMeta* f = tree.maybe_find(id);
  while (f && !is_root(meta_of(*f))) {
    const base::Uuid& p = meta_parent(meta_of(*f));
    if (!out.insert(p).second) break;
    f = tree.maybe_find(p);
  }
  return out;
}

// L1-L3: the account's live links to the shared file, and to files inside it that it can no
// longer reach once `withdrawn` is in, are deleted (appended to `changes`).
template <class Tree, KeychainLike K>
Result<void> deleted_lost_links(CachingTree<Tree>& tree, const base::Uuid& shared,
                                const model::SignedMeta& withdrawn, const model::PublicKey& own,
                                K& keychain, std::vector<model::SignedMeta>& changes) {
  std::vector<std::pair<base::Uuid, base::Uuid>> links;
  for (const auto& id : tree.tree_ids()) {
    const model::SignedMeta* f = tree.maybe_find(id);
    if (!f) return fail(KsErrTag::FileNonexistent);
    const auto* link = model::as_link(meta_file_type(meta_of(*f)));
    if (!link || meta_owner(meta_of(*f)) != own) continue;
    base::Uuid target = link->target;
    auto deleted = is_deleted(tree, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (!*deleted) links.emplace_back(id, target);
  }
  auto removal = stage(tree, MetaSingle(withdrawn));
  for (const auto& [link, target] : links) {
    bool drop = target == shared;
    if (!drop && removal.maybe_find(target) && parents_up(removal, target).contains(shared)) {
      auto mode = access_mode(removal, own, target);
      if (!mode) return std::unexpected(std::move(mode.error()));
      drop = !mode->has_value();
    }
    if (!drop) continue;
    auto d = deleted_copy(tree, link, keychain);
    if (!d) return std::unexpected(std::move(d.error()));
    changes.push_back(std::move(*d));
  }
  return {};
}
}  // namespace detail

// R1-R4 of turning down a share: files this account moved (locally, not yet synced) from
// outside the shared file into it go back to their last-synced parents, moves that this closes
// into a parent cycle are undone too, and each file moved back gets a free name.
template <class Base, class Local, class Pending, KeychainLike K>
Result<void> rescue_moves_into_share(CachingTree<LayeredTree<Base, Local>>& local,
                                     CachingTree<Pending>& pending, const base::Uuid& shared,
                                     K& keychain) {
  const auto& synced = local.tree().base();
  auto in_scope = [&](const base::Uuid& folder) -> Result<bool> {
    if (folder == shared) return true;
    if (synced.maybe_find(folder)) return tree::detail::parents_up(synced, folder).contains(shared);
    auto up = ancestors(local, folder);
    if (!up) return std::unexpected(std::move(up.error()));
    return up->contains(shared);
  };
  struct Moved {
    base::Uuid id, local_parent, synced_parent;
  };
  std::vector<Moved> moved;
  for (const auto& id : local.tree().staged().tree_ids()) {
    const model::SignedMeta* before = synced.maybe_find(id);
    if (!before) continue;
    const model::SignedMeta* now = local.maybe_find(id);
    if (!now) return fail(KsErrTag::FileNonexistent);
    const model::Meta& m = meta_of(*now);
    base::Uuid synced_parent = meta_parent(meta_of(*before));
    if (meta_is_deleted(m) || meta_parent(m) == synced_parent) continue;
    auto gone = is_deleted(local, synced_parent);
    if (!gone) return std::unexpected(std::move(gone.error()));
    if (*gone) continue;
    moved.push_back({id, meta_parent(m), synced_parent});
  }
  std::vector<base::Uuid> moved_back;
  auto is_moved_back = [&](const base::Uuid& id) {
    return std::find(moved_back.begin(), moved_back.end(), id) != moved_back.end();
  };
  for (const auto& r : moved) {
    auto into = in_scope(r.local_parent);
    if (!into) return std::unexpected(std::move(into.error()));
    if (!*into) continue;
    bool below = r.local_parent == shared;
    if (!below) {
      auto up = ancestors(local, r.local_parent);
      if (!up) return std::unexpected(std::move(up.error()));
      below = up->contains(shared);
    }
    if (!below) continue;
    auto from = in_scope(r.synced_parent);
    if (!from) return std::unexpected(std::move(from.error()));
    if (*from) continue;
    if (auto x = rekey_file(pending, r.id, r.synced_parent, keychain); !x) return x;
    moved_back.push_back(r.id);
  }
  for (bool again = true; again;) {
    again = false;
    for (const auto& r : moved) {
      if (is_moved_back(r.id) || !pending.maybe_find(r.id)) continue;
      if (!tree::detail::parents_up(pending, r.id).contains(r.id)) continue;
      if (auto x = rekey_file(pending, r.id, r.synced_parent, keychain); !x) return x;
      moved_back.push_back(r.id);
      again = true;
      break;
    }
  }
  std::sort(moved_back.begin(), moved_back.end(),
            [](const base::Uuid& a, const base::Uuid& b) { return a.bytes < b.bytes; });
  for (const auto& id : moved_back) {
    const model::SignedMeta* f = pending.maybe_find(id);
    if (!f) return fail(KsErrTag::FileNonexistent);
    base::Uuid parent = meta_parent(meta_of(*f));
    bool folder = model::is_folder(meta_file_type(meta_of(*f)));
    auto name = file_name(pending, id, keychain);
    if (!name) return std::unexpected(std::move(name.error()));
    auto free =
        next_free_name(pending, parent, model::parse_name_components(*name, !folder), id, keychain);
    if (!free) return std::unexpected(std::move(free.error()));
    if (*free != *name)
      if (auto x = stage_rename_staged(pending, id, *free, keychain); !x) return x;
  }
  return {};
}

// Withdraws the grants of `id` for `maybe_for` (all grants without it). When the account turns
// down its own access, its not yet synced moves into the share are undone (rescue) and its links
// that lose their access are deleted; everything is validated and written as one list.
template <class Base, class Local, KeychainLike K, class Commit>
Result<void> stage_delete_share(CachingTree<LayeredTree<Base, Local>>& tree, const base::Uuid& id,
                                const std::optional<model::PublicKey>& maybe_for, K& keychain,
                                Commit&& commit) {
  auto own = keychain.cached_public_key();
  if (!own) return std::unexpected(std::move(own.error()));
  std::vector<model::SignedMeta> list;
  {
    CachingTree pending(stage(tree, MetaList{}));
    if (maybe_for && *maybe_for == *own) {
      if (auto r = rescue_moves_into_share(tree, pending, id, keychain); !r) return r;
    }
    auto w = tree::detail::withdrawn_copy(pending, id, maybe_for, keychain);
    if (!w) return std::unexpected(std::move(w.error()));
    std::vector<model::SignedMeta> changes;
    if (maybe_for && *maybe_for == *own) {
      if (auto r = tree::detail::deleted_lost_links(pending, id, *w, *own, keychain, changes); !r)
        return r;
    }
    changes.insert(changes.begin(), std::move(*w));
    if (auto r = pending.staged_insert_all(std::move(changes)); !r) return r;
    list = std::move(pending.tree().staged()).take();
  }
  return tree::detail::commit_changes(tree, std::move(list), keychain, commit);
}

// The merge's form: no rescue, no validation.
template <class Tree, KeychainLike K>
Result<void> stage_delete_share_staged(CachingTree<Tree>& tree, const base::Uuid& id,
                                       const std::optional<model::PublicKey>& maybe_for,
                                       K& keychain) {
  auto w = tree::detail::withdrawn_copy(tree, id, maybe_for, keychain);
  if (!w) return std::unexpected(std::move(w.error()));
  auto own = keychain.cached_public_key();
  if (!own) return std::unexpected(std::move(own.error()));
  std::vector<model::SignedMeta> changes;
  if (maybe_for && *maybe_for == *own) {
    if (auto r = tree::detail::deleted_lost_links(tree, id, *w, *own, keychain, changes); !r)
      return r;
  }
  changes.insert(changes.begin(), std::move(*w));
  return tree.staged_insert_all(std::move(changes));
}

}  // namespace ks::tree
