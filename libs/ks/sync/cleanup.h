#pragma once
// After every synchronisation: the document bodies that no metadata names any more go.
//
// A body stays when the last-synced table or the local-changes table names its (id, HMAC), and
// every file whose name is not a complete document file stays too (pending writes, foreign
// files, names that are not UTF-8, which are skipped with a warning). The decision is made under
// the database's write lock, after catching up with what other processes committed: a document
// write holds that lock from the moment its body gets its final name until its metadata
// commits, so a body another process is about to name is never taken for an orphan.
#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
}

namespace ks::sync {

Result<void> cleanup_document_store(const core::Ks& ks);

}  // namespace ks::sync
