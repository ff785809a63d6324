#pragma once
// An attachments folder is a folder naming a document, sitting beside it; a document has at most
// one live one.
#include <utility>

#include "ks/model/errors.h"
#include "ks/model/validation_failure.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_shape.h"

namespace ks::tree {

// A folder already accepted may name a document this tree lacks (the document may be in a share
// we do not hold); a new one may not. The type test comes before the deletion test.
template <class Base, class Staged>
Result<void> check_attachments_folders(CachingTree<LayeredTree<Base, Staged>>& tree) {
  IdSet documents;
  for (const auto& id : tree.tree_ids()) {
    const model::SignedMeta* file = tree.maybe_find(id);
    if (!file) return fail(KsErrTag::FileNonexistent);
    const model::AttachmentAccessInfo* att = meta_attachment_of(meta_of(*file));
    if (!att) continue;
    const base::Uuid document = att->id;
    const model::SignedMeta* doc = tree.maybe_find(document);
    if (!doc) {
      if (std::as_const(tree.tree()).base().maybe_find(id)) continue;
      return fail(KsErrKind::validation(ValidationFailure::invalid_attachments_folder(id)));
    }
    const model::Meta& f = meta_of(*file);
    const model::Meta& d = meta_of(*doc);
    if (!model::is_folder(meta_file_type(f)) || !model::is_document(meta_file_type(d)))
      return fail(KsErrKind::validation(ValidationFailure::invalid_attachments_folder(id)));
    const base::Uuid folder_parent = meta_parent(f);
    const base::Uuid document_parent = meta_parent(d);
    auto folder_deleted = is_deleted(tree, id);
    if (!folder_deleted) return std::unexpected(std::move(folder_deleted.error()));
    if (*folder_deleted) continue;
    auto document_deleted = is_deleted(tree, document);
    if (!document_deleted) return std::unexpected(std::move(document_deleted.error()));
    if (*document_deleted) continue;
    if (folder_parent != document_parent)
      return fail(KsErrKind::validation(ValidationFailure::misplaced_attachments_folder(id)));
    if (!documents.insert(document).second)
      return fail(KsErrKind::validation(ValidationFailure::duplicate_attachments_folder(document)));
  }
  return {};
}

}  // namespace ks::tree
