#pragma once
// What the account may do to the server's state with a local change. Two things set these apart
// from a tree's plain access query: a share the account turned down locally grants nothing, and
// a folder the server moved elsewhere brings the account's access at its new place.
//
//   auto ok = may_write_into(local, scratch, account, folder);   // Result<bool>
//   auto ok = may_write_into(local, scratch, account, folder, &memo);   // the same, memoised
//
// The target tree is the tree the change is to be made in (the server's state, or a staging tree
// over it). Every walk up a parent chain ends on a file met before, so a cycle in what the
// server sent cannot hang a merge.
#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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

// The answers of combined_access_mode and rebased_access_mode for one pair of trees and one
// user, good while neither tree changes (their generations stay the same). A first sync asks
// about every new file, and each walk went up through the same few folders again; with the memo
// a file's walk ends at the first folder answered before. Held by one attempt of a merge, whose
// trees outlive it.
struct AccessMemo {
  const void* local = nullptr;
  const void* other = nullptr;
  std::uint64_t local_generation = 0;
  std::uint64_t other_generation = 0;
  std::optional<model::PublicKey> user;
  tree::IdMap<AccessMode> modes;    // combined_access_mode
  tree::IdMap<AccessMode> rebased;  // rebased_access_mode
};

namespace detail {
template <class T>
concept Generational = requires(const T& t) {
  { t.generation() } -> std::convertible_to<std::uint64_t>;
};

// Whether the memo can hold answers for these trees, emptied first when it held another pair's
// or one of the two changed since.
template <class Local, class Other>
bool memo_fits(AccessMemo& memo, const Local& local, const Other& other,
               const model::PublicKey& user) {
  if constexpr (!Generational<Local> || !Generational<Other>) {
    return false;
  } else {
    if (memo.local != &local || memo.other != &other ||
        memo.local_generation != local.generation() ||
        memo.other_generation != other.generation() || memo.user != user) {
      memo = AccessMemo{&local, &other, local.generation(), other.generation(), user, {}, {}};
    }
    return true;
  }
}

// What the file adds to combined_access_mode by itself: its own live grant, and the access at
// the place `other` moved it to.
template <tree::FileTree Local, tree::FileTree Other>
Result<AccessMode> own_access_part(const Local& local, const Other& other,
                                   const model::PublicKey& user, const base::Uuid& id,
                                   const model::Meta& l) {
  AccessMode best = tree::live_grant(l, user);
  if (tree::is_root(l)) return best;
  const model::SignedMeta* rm = other.maybe_find(id);
  if (!rm) return best;
  const base::Uuid& moved_to = model::meta_parent(tree::meta_of(*rm));
  if (local.maybe_find(model::meta_parent(l)) && moved_to == model::meta_parent(l)) return best;
  if (!other.maybe_find(moved_to)) return best;
  auto rebased = rebased_access_mode(local, other, user, moved_to);
  if (!rebased) return std::unexpected(std::move(rebased.error()));
  raise_mode(best, *rebased);
  return best;
}
}  // namespace detail

namespace detail {
// The memoised walk up `walked`'s parents behind both memoised answers below. A file whose chain
// is itself and its parent's (not the root, not an attachments folder, its parent in `walked`)
// has for answer its own part (`own_part(id, meta)`) raised by its parent's answer; any other
// file, and the start of a walk that comes back on itself, is answered whole (`whole(id)`).
// The folders passed are kept in `modes`, not the file asked about: a merge asks about each file
// once or twice, and keeping them all would hold an entry for every file of the tree.
template <tree::FileTree Walked, class OwnPart, class Whole>
Result<AccessMode> memoised_walk(const Walked& walked_tree, tree::IdMap<AccessMode>& modes,
                                 const base::Uuid& id, OwnPart&& own_part, Whole&& whole) {
  std::vector<std::pair<base::Uuid, AccessMode>> walked;  // each file and its own part
  base::Uuid cur = id;
  AccessMode above;
  for (;;) {
    if (auto it = modes.find(cur); it != modes.end()) {
      above = it->second;
      break;
    }
    const model::SignedMeta* sm = walked_tree.maybe_find(cur);
    const model::Meta* m = sm ? &tree::meta_of(*sm) : nullptr;
    if (!m || tree::is_root(*m) || !walked_tree.maybe_find(model::meta_parent(*m)) ||
        tree::detail::attachment_document(walked_tree, *m)) {
      Result<AccessMode> answer = whole(cur);
      if (!answer) return answer;
      modes.emplace(cur, *answer);
      above = *answer;
      break;
    }
    for (const auto& [passed, part] : walked)
      if (passed == cur) return whole(id);
    Result<AccessMode> own = own_part(cur, *m);
    if (!own) return own;
    walked.emplace_back(cur, *own);
    cur = model::meta_parent(*m);
  }
  for (auto it = walked.rbegin(); it != walked.rend(); ++it) {
    raise_mode(above, it->second);
    if (it + 1 != walked.rend()) modes.emplace(it->first, above);
  }
  return above;
}
}  // namespace detail

// combined_access_mode's answer, through `memo`, walked up the local parents: a file's own part
// of the chain raised by its parent's answer.
template <tree::FileTree Local, tree::FileTree Other>
Result<AccessMode> combined_access_mode(const Local& local, const Other& other,
                                        const model::PublicKey& user, const base::Uuid& id,
                                        AccessMemo& memo) {
  if (!detail::memo_fits(memo, local, other, user))
    return combined_access_mode(local, other, user, id);
  return detail::memoised_walk(
      local, memo.modes, id,
      [&](const base::Uuid& cur, const model::Meta& l) {
        return detail::own_access_part(local, other, user, cur, l);
      },
      [&](const base::Uuid& cur) { return combined_access_mode(local, other, user, cur); });
}

// rebased_access_mode's answer, through `memo`, walked up the target's parents: a file's own
// live grant (unless turned down here) raised by its parent's answer.
template <tree::FileTree Local, tree::FileTree Target>
Result<AccessMode> rebased_access_mode(const Local& local, const Target& target,
                                       const model::PublicKey& user, const base::Uuid& id,
                                       AccessMemo& memo) {
  if (!detail::memo_fits(memo, local, target, user))
    return rebased_access_mode(local, target, user, id);
  return detail::memoised_walk(
      target, memo.rebased, id,
      [&](const base::Uuid& cur, const model::Meta& t) -> Result<AccessMode> {
        const model::SignedMeta* l = local.maybe_find(cur);
        if (l && detail::has_turned_down_key(tree::meta_of(*l), user)) return AccessMode{};
        return tree::live_grant(t, user);
      },
      [&](const base::Uuid& cur) { return rebased_access_mode(local, target, user, cur); });
}

// No grant for the account on the local version at all (a turned-down one counts as a grant),
// and no access through any ancestor. With a memo, its combined answers are kept (AccessMemo).
template <tree::FileTree Local, tree::FileTree Remote>
Result<bool> has_no_access(const Local& local, const Remote& remote, const model::PublicKey& user,
                           const base::Uuid& id, AccessMemo* memo = nullptr) {
  const model::SignedMeta* l = local.maybe_find(id);
  if (!l) return fail(KsErrTag::FileNonexistent);
  if (has_key_for(tree::meta_of(*l), user)) return false;
  auto mode = memo ? combined_access_mode(local, remote, user, id, *memo)
                   : combined_access_mode(local, remote, user, id);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return !mode->has_value();
}

// Whether the account may write into the file or folder in `target`. A file the target lacks
// (made locally) is judged at its nearest local ancestor that the target holds. With a memo, its
// combined and rebased answers are kept (AccessMemo).
template <tree::FileTree Local, tree::FileTree Target>
Result<bool> may_write_into(const Local& local, const Target& target, const model::PublicKey& user,
                            const base::Uuid& id, AccessMemo* memo = nullptr) {
  if (local.maybe_find(id)) {
    auto mode = memo ? combined_access_mode(local, target, user, id, *memo)
                     : combined_access_mode(local, target, user, id);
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
  auto mode = memo ? rebased_access_mode(local, target, user, y, *memo)
                   : rebased_access_mode(local, target, user, y);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return allows_write(*mode);
}

}  // namespace ks::sync
