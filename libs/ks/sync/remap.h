#pragma once
// Creation order and the parents of re-created files. A file made only on this device is made
// again in every merge attempt under its own id, parents first, so that a folder exists before
// anything is made inside it. Only parent ids are redirected (through the folder a repair chose
// to stand for a duplicate attachments folder); no file ever changes its id.
#include <string>
#include <vector>

#include "ks/model/errors.h"
#include "ks/tree/tree.h"

namespace ks::sync {

// Every id of `ids` once, each after those of its ancestors (by `tree`'s parents) that `ids`
// holds; unrelated files keep the order of `ids`. Each file is walked at most once, so a parent
// cycle ends the walk.
template <tree::FileTree T>
std::vector<base::Uuid> topological_order(const T& tree, const std::vector<base::Uuid>& ids) {
  tree::IdSet wanted(ids.begin(), ids.end());
  std::vector<base::Uuid> out;
  out.reserve(ids.size());
  tree::IdSet visited;
  visited.reserve(ids.size());
  std::vector<base::Uuid> chain;
  for (const auto& start : ids) {
    chain.clear();
    base::Uuid cur = start;
    for (;;) {
      if (!visited.insert(cur).second) break;
      chain.push_back(cur);
      const model::SignedMeta* m = tree.maybe_find(cur);
      if (!m) break;
      cur = model::meta_parent(tree::meta_of(*m));
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
      if (wanted.contains(*it)) out.push_back(*it);
  }
  return out;
}

// An attachments folder goes next to its document when the target holds the document;
// everything else under its local parent, redirected once through `targets`.
template <tree::FileTree T>
base::Uuid creation_parent(const T& target, const model::Meta& local,
                           const tree::IdMap<base::Uuid>& targets) {
  if (const model::AttachmentAccessInfo* att = model::meta_attachment_of(local))
    if (const model::SignedMeta* doc = target.maybe_find(att->id))
      return model::meta_parent(tree::meta_of(*doc));
  return tree::remapped_id(targets, model::meta_parent(local));
}

inline constexpr std::string_view kTopologicalOrderError =
    "sync failed to find a topological order for file creation ";

// A creation whose parent is not there (yet) means the order was wrong for this file.
template <class T>
Result<T> topological_order_error(Result<T> made, const base::Uuid& id) {
  if (!made && made.error().kind() == KsErrTag::FileParentNonexistent)
    return fail(KsErrKind::unexpected(std::string(kTopologicalOrderError) + id.to_string()));
  return made;
}

}  // namespace ks::sync
