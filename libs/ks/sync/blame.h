#pragma once
// Which of the changed files a failure of a tree's rules is to be pinned on, for a sync that must
// keep some changes out so that the rest holds: the changed files it names, else those it passed
// through (above the files it names, in them, linking to them, or their attachments folders).
//
//   auto guilty = blame(failure, view, [&](const Uuid& id) { return changed.contains(id); });
//
// Empty when it touches no changed file: the tree was broken before the changes.
#include <vector>

#include "ks/model/errors.h"
#include "ks/model/validation_failure.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/validate_structure.h"

namespace ks::sync {

template <class View, class Changed>
std::vector<base::Uuid> blame(const KsErr& err, const View& view, Changed&& changed) {
  std::vector<base::Uuid> out;
  tree::IdSet seen;
  auto add = [&](const base::Uuid& id) {
    if (changed(id) && seen.insert(id).second) out.push_back(id);
  };
  const ValidationFailure* f = err.kind().validation_failure();
  if (!f) {
    // A folder missing with nothing to explain it: the changed files that lack theirs.
    if (err.kind().tag() == KsErrTag::FileParentNonexistent)
      for (const auto& id : view.tree_ids()) {
        const model::SignedMeta* file = view.maybe_find(id);
        if (!file || !changed(id)) continue;
        const model::Meta& meta = tree::meta_of(*file);
        if (!tree::is_root(meta) && !view.maybe_find(model::meta_parent(meta)) &&
            !tree::detail::missing_parent_explained(view, meta))
          add(id);
      }
    return out;
  }
  tree::IdSet named;
  if (f->tag() == ValidationFailure::Cycle || f->tag() == ValidationFailure::PathConflict) {
    named.insert(f->ids().begin(), f->ids().end());
  } else {
    named.insert(f->id());
    if (f->tag() == ValidationFailure::SharedLink) named.insert(f->shared_ancestor());
  }
  for (const auto& id : named) add(id);
  if (!out.empty()) return out;
  for (const auto& id : named)
    if (view.maybe_find(id))
      if (auto above = tree::ancestors(view, id))
        for (const auto& a : *above) add(a);
  for (const auto& id : view.tree_ids()) {
    if (!changed(id)) continue;
    const model::SignedMeta* file = view.maybe_find(id);
    if (!file) continue;
    const model::Meta& meta = tree::meta_of(*file);
    const auto* att = model::meta_attachment_of(meta);
    const auto* link = model::as_link(model::meta_file_type(meta));
    if (named.contains(model::meta_parent(meta)) || (att && named.contains(att->id)) ||
        (link && named.contains(link->target)))
      add(id);
  }
  return out;
}

}  // namespace ks::sync
