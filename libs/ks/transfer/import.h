#pragma once
// Bringing disk files and folders into the tree: plan (import_plan.h), then perform the plan one
// entry at a time, each new file in its own write transaction. An import never stops at a bad
// item: everything that can be imported is, and the items that could not be come back together
// as one ImportFailed { paths, total } at the end. Nothing imported is undone because another
// item failed.
//
//   auto r = transfer::import_files(core, {"/home/me/notes"}, folder.id,
//                                   [&](const ImportProgress& p) { ... });
//
// A file created for an item either has its content or does not exist: an item that fails once
// its body was stored takes the body away again and leaves no metadata behind. A name already
// taken in the folder gets "-1", "-2", ... appended ("notes.md-1").
//
// New files are written in batches: the bodies of a batch are encrypted and stored durably
// (several at a time), then one write transaction names them all and the tree is validated once
// for the batch. An item that fails inside a batch fails alone; should the batch as a whole not
// validate, its items are performed again one transaction each, so that only the items that break
// a rule fail. Progress for the items of a batch is reported once the batch is committed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "ks/model/errors.h"
#include "ks/transfer/import_plan.h"
#include "ks/tree/file.h"

namespace ks::transfer {

namespace import_progress {
// The number of entries that will be created or updated; sent once, first.
struct Total {
  std::uint64_t count = 0;
  static constexpr std::string_view kName = "Total";
  static constexpr auto fields() { return std::tuple{base::field("count", &Total::count)}; }
};
// The disk path of the entry about to be performed, as text (not UTF-8 replaced by U+FFFD).
struct Started {
  std::string path;
  static constexpr std::string_view kName = "Started";
  static constexpr auto fields() { return std::tuple{base::field("path", &Started::path)}; }
};
// The file created or updated for the entry last started.
struct Finished {
  tree::File file;
  static constexpr std::string_view kName = "Finished";
  static constexpr auto fields() { return std::tuple{base::field("file", &Finished::file)}; }
};
}  // namespace import_progress
using ImportProgress =
    std::variant<import_progress::Total, import_progress::Started, import_progress::Finished>;

// Called on the importing thread, one value at a time; it cannot stop the import.
using ImportObserver = std::function<void(const ImportProgress&)>;

// The file in the data directory whose lock orders the imports of all processes.
inline constexpr std::string_view kImportLockFile = "import.lock";

// plan_import, then import_planned, holding the import lock (one import at a time in a data
// directory, so the second of two imports of one folder plans with what the first made). A failed planning is returned as it came, before anything is
// imported or reported. ImportFailed lists first the items the planning could not read or refused
// (symbolic links and other items that are neither folders nor regular files, wherever they
// stand; hidden items never), then those that failed while performed; `total` counts the
// performed entries and those listed by the planning.
//
// With Copy (what migrations use) every item becomes a new file; with Update (the import
// command) importing the same folder again changes only what changed on disk.
Result<void> import_files(const core::Ks& core, const std::vector<std::filesystem::path>& sources,
                          const base::Uuid& dest, const ImportObserver& progress,
                          ExistingPolicy existing = ExistingPolicy::Copy);

// Performs every entry whose action is Create or Update and that is not excluded, in plan order.
// An entry's parent is the folder created (or reused, Unchanged) for its disk folder, else the
// plan's destination; an entry whose folder was not created fails with FileParentNonexistent.
// Fails only with ImportFailed { the failed paths, the number of performed entries }.
Result<void> import_planned(const core::Ks& core, const ImportPlan& plan,
                            const ImportObserver& progress);

namespace detail {
// How import_planned forms its batches, and, for tests, a step that can make one entry fail as it
// is staged in its batch, after its body was stored.
struct ImportBatching {
  std::size_t max_entries = 256;
  std::function<Result<void>(const ImportEntry&)> before_stage;
};
Result<void> import_planned_with(const core::Ks& core, const ImportPlan& plan,
                                 const ImportObserver& progress, const ImportBatching& batching);
}  // namespace detail

}  // namespace ks::transfer
