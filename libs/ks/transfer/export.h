#pragma once
// Writing a file of the tree to a folder on disk: a document becomes a file holding its
// decrypted content, a folder a directory with everything below it, a link its target (under the
// target's own name). Nothing written is removed when a later item fails; the siblings of a
// failed item are still exported and the first failure is returned.
//
//   auto r = transfer::export_file(core, folder.id, "/home/me/out", /*edit=*/false,
//                                  {.progress = [](const ExportFileInfo& i) { ... }});
//
// Everything is written below `dest`, through directory descriptors opened from its own: an
// item's name must be one plain path component, a directory already there is reused only when it
// is a real directory (a link in its place is refused, and one put there later is never followed),
// and a document file is written only where a regular file, or nothing, stands. Links in the tree
// are followed (a folder's children show linked files in the links' places) but each folder is
// exported once: one met again through a link (a cycle, or a second way to the same folder) is
// skipped and reported. Where a cycle leaves an item without a path of its own in the tree, its
// report shows the way the export came.
//
// The tree is read first, in one transaction; then, in walking order, each item is reported and
// written.
// Documents are read and written on the shared pool, at most kExportPermits at a time in the
// whole process; the callbacks run on the calling thread.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "base/debug.h"
#include "base/uuid.h"
#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
}

namespace ks::transfer {

inline constexpr std::size_t kExportPermits = 16;

// One exported item, reported before anything is written for it.
struct ExportFileInfo {
  std::filesystem::path disk_path;  // the directory the item is written into, not its own path
  std::string kestrelle_path;       // the item's path in the tree; folders end in "/"

  // ExportFileInfo { disk_path: "...", kestrelle_path: "..." }
  bool debug_fmt(base::Formatter& f) const;
};

// A folder (or link) the export met a second time, through a link, and did not export again.
struct SkippedLink {
  base::Uuid target;
  std::string kestrelle_path;       // where the export met it again, as the tree shows the way
  std::filesystem::path disk_path;  // the directory it would have been exported into
};

struct ExportCallbacks {
  std::function<void(const ExportFileInfo&)> progress;  // none: tree paths are never formed
  std::function<void(const SkippedLink&)> skipped_link;
};

// DiskPathInvalid when `dest` is an existing regular file (before anything else). `edit`: a
// document replaces a regular file already at its path; without it anything there is
// DiskPathTaken. A folder's directory is made, or reused when a real directory is there; anything
// else in its place is DiskPathTaken, whatever `edit` is.
Result<void> export_file(const core::Ks& core, const base::Uuid& id, std::filesystem::path dest,
                         bool edit, const ExportCallbacks& callbacks = {});

// True when `name` can be used as one path component below a directory: not empty, not "." or
// "..", and free of "/" and NUL.
bool is_plain_component(std::string_view name);

}  // namespace ks::transfer
