#pragma once
// Listings that hide attachments folders (the `list_attachments` setting off) drop every file
// that is such a folder or lies inside one. Membership follows real parents, never links, so a
// folder shared into an attachments folder by a link still lists at the link's place.
//
//   auto kept = exclude_attachments(tree, ids);   // same order for a list; a new set for a set
#include <utility>
#include <vector>

#include "ks/model/errors.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_shape.h"

namespace ks::tree {

template <class Tree>
Result<std::vector<base::Uuid>> exclude_attachments(CachingTree<Tree>& tree,
                                                    const std::vector<base::Uuid>& ids) {
  std::vector<base::Uuid> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto inside = in_attachments_folder(tree, id);
    if (!inside) return std::unexpected(std::move(inside.error()));
    if (!*inside) out.push_back(id);
  }
  return out;
}

template <class Tree>
Result<IdSet> exclude_attachments(CachingTree<Tree>& tree, const IdSet& ids) {
  IdSet out;
  for (const auto& id : ids) {
    auto inside = in_attachments_folder(tree, id);
    if (!inside) return std::unexpected(std::move(inside.error()));
    if (!*inside) out.insert(id);
  }
  return out;
}

}  // namespace ks::tree
