#pragma once
// The three-way merge of a document's versions, chosen by the document's kind (its name's
// extension, model::document_kind_from_name). Local wins where the sides conflict, so the order
// of the arguments matters.
#include <optional>

#include "base/bytes.h"
#include "ks/model/document_kind.h"

namespace ks::merge {

// The merged bytes, or nothing when the versions cannot be merged: always for Other, and for
// a structured kind when a version cannot be read without losing what it holds. No shortcut
// for equal versions: callers compare first where they want to skip the merge.
std::optional<base::Bytes> merge_documents(model::DocumentKind kind, base::ByteView base,
                                           base::ByteView local, base::ByteView remote);

}  // namespace ks::merge
