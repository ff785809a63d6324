#pragma once
// Two whole-tree rules: every upward walk ends at a root without looping (one root per owner; a
// missing parent only where the user cannot be expected to hold it), and no two live files carry
// one name HMAC.
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ks/model/errors.h"
#include "ks/model/validation_failure.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_shape.h"

namespace ks::tree {

namespace detail {
// HMAC output is uniform, so its first eight bytes are as good a hash as any.
struct HmacHasher {
  std::size_t operator()(const model::Hmac& h) const noexcept {
    std::size_t out = 0;
    std::memcpy(&out, h.data(), sizeof out);
    return out;
  }
};

inline ValidationFailure::IdSet ordered_ids(const IdSet& ids) {
  return ValidationFailure::IdSet(ids.begin(), ids.end());
}

// A parent outside the tree is expected for a share's top folder (it carries grants), for a
// file its owner deleted, and for an attachments folder whose document we hold.
template <FileTree T>
bool missing_parent_explained(const T& tree, const model::Meta& m) {
  if (!meta_user_access_keys(m).empty()) return true;
  if (meta_is_deleted(m)) return true;
  const model::AttachmentAccessInfo* att = meta_attachment_of(m);
  return att && tree.maybe_find(att->id);
}
}  // namespace detail

// Files proven to reach a root are remembered, so each parent link is followed about once. The
// walk remembers the ids it followed (the one it began at, then each parent id), never the ids
// the records found under them claim: a record stored under a key other than its own id would
// otherwise lead the walk back to itself for ever.
template <FileTree T>
Result<void> check_cycles(const T& tree) {
  std::unordered_set<model::PublicKey> root_owners;
  IdSet proven;
  for (const auto& start : tree.tree_ids()) {
    const model::SignedMeta* file = tree.maybe_find(start);
    if (!file) return fail(KsErrTag::FileNonexistent);
    IdSet walk;
    base::Uuid at = start;
    const model::Meta* f = &meta_of(*file);
    for (;;) {
      if (proven.contains(at)) break;
      walk.insert(at);
      if (is_root(*f)) {
        if (!root_owners.insert(meta_owner(*f)).second)
          return fail(KsErrKind::validation(ValidationFailure::cycle({start})));
        break;
      }
      const base::Uuid next = meta_parent(*f);
      if (walk.contains(next)) {
        auto loop = ancestors(tree, at);
        if (!loop) return std::unexpected(std::move(loop.error()));
        return fail(
            KsErrKind::validation(ValidationFailure::cycle(tree::detail::ordered_ids(*loop))));
      }
      const model::SignedMeta* parent = tree.maybe_find(next);
      if (!parent) {
        if (tree::detail::missing_parent_explained(tree, *f)) break;
        return fail(KsErrTag::FileParentNonexistent);
      }
      at = next;
      f = &meta_of(*parent);
    }
    proven.insert(walk.begin(), walk.end());
  }
  return {};
}

// The HMAC is keyed with the parent's key, so equal HMACs are equal names in one folder; the
// parent is not part of the key.
template <class Tree>
Result<void> check_path_conflicts(CachingTree<Tree>& tree) {
  std::unordered_map<model::Hmac, base::Uuid, tree::detail::HmacHasher> seen;
  for (const auto& id : tree.tree_ids()) {
    auto deleted = is_deleted(tree, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) continue;
    const model::SignedMeta* file = tree.maybe_find(id);
    if (!file) return fail(KsErrTag::FileNonexistent);
    const model::Meta& m = meta_of(*file);
    if (is_root(m) || !tree.maybe_find(meta_parent(m))) continue;
    auto [it, fresh] = seen.try_emplace(meta_name(m).hmac, id);
    if (!fresh)
      return fail(KsErrKind::validation(ValidationFailure::path_conflict({it->second, id})));
  }
  return {};
}

}  // namespace ks::tree
