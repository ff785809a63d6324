#pragma once
// After every synchronisation: the document bodies that no metadata names any more go.
//
// A body stays when the last-synced table or the local-changes table names its (id, HMAC), and
// every file whose name is not a complete document file stays too (pending writes, foreign
// files, names that are not UTF-8, which are skipped with a warning). The decision is made under
// the database's write lock, after catching up with what other processes committed: a document
// write holds that lock from the moment its body gets its final name until its metadata
// commits, so a body another process is about to name is never taken for an orphan.
//
// A clean-up that went through every file remembers, in "clean-documents" beside the database,
// the state it left: both tables (each one's last change and size) and the documents folder
// (its inode and its modification and change times, which move with every name added, removed
// or renamed in it). The next clean-up that finds all of it the same would remove nothing and
// looks at no file. A folder that changed within the last second is not remembered, so that a
// change in the same tick of the file system's clock is never missed; a stale, torn or foreign
// record costs one whole clean-up.
#include <string_view>

#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
}

namespace ks::sync {

inline constexpr std::string_view kCleanDocumentsName = "clean-documents";

Result<void> cleanup_document_store(const core::Ks& ks);

}  // namespace ks::sync
