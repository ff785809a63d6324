#pragma once
// Share and usage queries: files others shared with the account that it has not placed in its
// tree yet, and the bytes each live file the account owns counts against its usage.
#include <vector>

#include "ks/model/errors.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/file.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/tree_shape.h"

namespace ks::tree {

// Share roots only: a shared folder is listed, its contents are not.
template <class Tree, KeychainLike K>
Result<std::vector<base::Uuid>> get_pending_shares_tree(CachingTree<Tree>& tree, K& keychain) {
  auto own = keychain.cached_public_key();
  if (!own) return std::unexpected(std::move(own.error()));
  std::vector<base::Uuid> out;
  for (const auto& id : tree.tree_ids()) {
    const model::SignedMeta* f = tree.maybe_find(id);
    if (!f) return fail(KsErrTag::FileNonexistent);
    const model::Meta& m = meta_of(*f);
    if (meta_owner(m) == *own || !live_grant(m, *own)) continue;
    auto deleted = is_deleted(tree, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) continue;
    auto link = linked_by(tree, id);
    if (!link) return std::unexpected(std::move(link.error()));
    if (*link) continue;
    out.push_back(id);
  }
  return out;
}

// Every live file `public_key` owns: its stored size plus the per-file allowance.
template <class Tree>
Result<IdMap<std::uint64_t>> owned_file_sizes(CachingTree<Tree>& tree,
                                              const model::PublicKey& public_key) {
  IdMap<std::uint64_t> out;
  for (const auto& id : tree.tree_ids()) {
    const model::SignedMeta* f = tree.maybe_find(id);
    if (!f) return fail(KsErrTag::FileNonexistent);
    if (meta_owner(meta_of(*f)) != public_key) continue;
    std::uint64_t size = size_with_allowance(meta_of(*f));
    auto deleted = is_deleted(tree, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (!*deleted) out.emplace(id, size);
  }
  return out;
}

}  // namespace ks::tree
