#pragma once
// What the account may do to the server's state with a local change. Two things set these apart
// from a tree's plain access query: a share the account turned down locally grants nothing, and
// a folder the server moved elsewhere brings the account's access at its new place.
//
//   auto ok = may_write_into(local, scratch, account, folder);   // Result<bool>
//
// The target tree is the tree the change is to be made in (the server's state, or a staging tree
// over it). Every walk up a parent chain ends on a file met before, so a cycle in what the
// server sent cannot hang a merge.
#include <optional>

#include "ks/model/errors.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/tree_shape.h"

namespace ks::sync {

using model::UserAccessMode;
using AccessMode = std::optional<UserAccessMode>;

inline void raise_mode(AccessMode& m, const AccessMode& other) {
  if (other && (!m || *other > *m)) m = other;
}
inline bool allows_write(const AccessMode& m) {
  return m && (*m == UserAccessMode::Write || *m == UserAccessMode::Owner);
}

// Whether the file's record holds a grant for `user`, live, withdrawn or turned down.
inline bool has_key_for(const model::Meta& m, const model::PublicKey& user) {
  for (const auto& e : model::meta_user_access_keys(m))
    if (e.encrypted_for == user) return true;
  return false;
}

namespace detail {
inline bool has_turned_down_key(const model::Meta& m, const model::PublicKey& user) {
  for (const auto& e : model::meta_user_access_keys(m))
    if (e.encrypted_for == user && e.deleted) return true;
  return false;
}
}  // namespace detail

// The best live grant for `user` on the file and its ancestors in `target`, leaving out the
// files whose grant for `user` the local side turned down.
template <tree::FileTree Local, tree::FileTree Target>
Result<AccessMode> rebased_access_mode(const Local& local, const Target& target,
                                       const model::PublicKey& user, const base::Uuid& id) {
  auto chain = tree::ancestors_inclusive(target, id);
  if (!chain) return std::unexpected(std::move(chain.error()));
  AccessMode best;
  for (const auto& a : *chain) {
    if (const model::SignedMeta* l = local.maybe_find(a);
        l && detail::has_turned_down_key(tree::meta_of(*l), user))
      continue;
    const model::SignedMeta* t = target.maybe_find(a);
    if (!t) return fail(KsErrTag::FileNonexistent);
    raise_mode(best, tree::live_grant(tree::meta_of(*t), user));
  }
  return best;
}

// The local access, raised by the access at the new place of every ancestor that `other` put
// under another parent.
template <tree::FileTree Local, tree::FileTree Other>
Result<AccessMode> combined_access_mode(const Local& local, const Other& other,
                                        const model::PublicKey& user, const base::Uuid& id) {
  auto mode = tree::access_mode(local, user, id);
  if (!mode) return std::unexpected(std::move(mode.error()));
  AccessMode best = *mode;
  auto chain = tree::ancestors_inclusive(local, id);
  if (!chain) return std::unexpected(std::move(chain.error()));
  for (const auto& a : *chain) {
    const model::SignedMeta* lm = local.maybe_find(a);
    if (!lm) return fail(KsErrTag::FileNonexistent);
    const model::Meta& l = tree::meta_of(*lm);
    if (tree::is_root(l)) continue;
    const model::SignedMeta* rm = other.maybe_find(a);
    if (!rm) continue;
    const base::Uuid& moved_to = model::meta_parent(tree::meta_of(*rm));
    if (local.maybe_find(model::meta_parent(l)) && moved_to == model::meta_parent(l)) continue;
    if (!other.maybe_find(moved_to)) continue;
    auto rebased = rebased_access_mode(local, other, user, moved_to);
    if (!rebased) return std::unexpected(std::move(rebased.error()));
    raise_mode(best, *rebased);
  }
  return best;
}

// No grant for the account on the local version at all (a turned-down one counts as a grant),
// and no access through any ancestor.
template <tree::FileTree Local, tree::FileTree Remote>
Result<bool> has_no_access(const Local& local, const Remote& remote, const model::PublicKey& user,
                           const base::Uuid& id) {
  const model::SignedMeta* l = local.maybe_find(id);
  if (!l) return fail(KsErrTag::FileNonexistent);
  if (has_key_for(tree::meta_of(*l), user)) return false;
  auto mode = combined_access_mode(local, remote, user, id);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return !mode->has_value();
}

// Whether the account may write into the file or folder in `target`. A file the target lacks
// (made locally) is judged at its nearest local ancestor that the target holds.
template <tree::FileTree Local, tree::FileTree Target>
Result<bool> may_write_into(const Local& local, const Target& target, const model::PublicKey& user,
                            const base::Uuid& id) {
  if (local.maybe_find(id)) {
    auto mode = combined_access_mode(local, target, user, id);
    if (!mode) return std::unexpected(std::move(mode.error()));
    if (!allows_write(*mode)) return false;
  }
  base::Uuid y = id;
  tree::IdSet passed;
  while (!target.maybe_find(y)) {
    const model::SignedMeta* l = local.maybe_find(y);
    if (!l || tree::is_root(tree::meta_of(*l)) || !passed.insert(y).second) return false;
    y = model::meta_parent(tree::meta_of(*l));
  }
  auto mode = rebased_access_mode(local, target, user, y);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return allows_write(*mode);
}

}  // namespace ks::sync
