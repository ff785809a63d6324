#pragma once
// The rules on links, which place another user's shared file in the user's own tree: never to a
// file of the link's own owner, never to a file that is gone, never shared or inside something
// shared, and at most one live link to a file.
#include <unordered_set>

#include "ks/model/errors.h"
#include "ks/model/validation_failure.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_shape.h"

namespace ks::tree {

namespace detail {
// A grant from one user to another that still holds; a user's own record of their key is none.
inline bool holds_share_record(const model::Meta& m) {
  for (const auto& e : meta_user_access_keys(m))
    if (!e.deleted && e.encrypted_by != e.encrypted_for) return true;
  return false;
}
}  // namespace detail

// A deleted link places nothing, so only a live one breaks the rule. The link's owner cannot
// prevent it: a writer of the target may move it into a folder of the link's owner, which gives
// the target that owner, and deleting the link is all the owner can then do (a rule that counted
// deleted links would refuse that deletion, and every later sync with it).
template <class Tree>
Result<void> check_owned_links(CachingTree<Tree>& tree) {
  for (const auto& id : tree.tree_ids()) {
    const model::SignedMeta* file = tree.maybe_find(id);
    if (!file) return fail(KsErrTag::FileNonexistent);
    const auto* link = model::as_link(meta_file_type(meta_of(*file)));
    if (!link) continue;
    auto deleted = is_deleted(tree, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) continue;
    const model::SignedMeta* target = tree.maybe_find(link->target);
    if (!target) continue;
    if (meta_owner(meta_of(*target)) == meta_owner(meta_of(*file)))
      return fail(KsErrKind::validation(ValidationFailure::owned_link(id)));
  }
  return {};
}

// A deleted target still counts as present.
template <class Tree>
Result<void> check_broken_links(CachingTree<Tree>& tree) {
  for (const auto& id : tree.tree_ids()) {
    const model::SignedMeta* file = tree.maybe_find(id);
    if (!file) return fail(KsErrTag::FileNonexistent);
    const auto* link = model::as_link(meta_file_type(meta_of(*file)));
    if (!link) continue;
    const base::Uuid target = link->target;
    auto deleted = is_deleted(tree, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) continue;
    if (!tree.maybe_find(target))
      return fail(KsErrKind::validation(ValidationFailure::broken_link(id)));
  }
  return {};
}

// The link's own records are looked at before any ancestor's.
template <FileTree T>
Result<void> check_shared_links(const T& tree) {
  for (const auto& id : tree.tree_ids()) {
    const model::SignedMeta* file = tree.maybe_find(id);
    if (!file) return fail(KsErrTag::FileNonexistent);
    if (!model::as_link(meta_file_type(meta_of(*file)))) continue;
    if (tree::detail::holds_share_record(meta_of(*file)))
      return fail(KsErrKind::validation(ValidationFailure::shared_link(id, id)));
    auto above = ancestors(tree, id);
    if (!above) return std::unexpected(std::move(above.error()));
    for (const auto& a : *above) {
      const model::SignedMeta* ancestor = tree.maybe_find(a);
      if (!ancestor) return fail(KsErrTag::FileNonexistent);
      if (tree::detail::holds_share_record(meta_of(*ancestor)))
        return fail(KsErrKind::validation(ValidationFailure::shared_link(id, a)));
    }
  }
  return {};
}

// Deleted links never count, so deleting a link and placing the file again is fine.
template <class Tree>
Result<void> check_duplicate_links(CachingTree<Tree>& tree) {
  IdSet targets;
  for (const auto& id : tree.tree_ids()) {
    auto deleted = is_deleted(tree, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) continue;
    const model::SignedMeta* file = tree.maybe_find(id);
    if (!file) return fail(KsErrTag::FileNonexistent);
    const auto* link = model::as_link(meta_file_type(meta_of(*file)));
    if (!link) continue;
    if (!targets.insert(link->target).second)
      return fail(KsErrKind::validation(ValidationFailure::duplicate_link(link->target)));
  }
  return {};
}

}  // namespace ks::tree
