#pragma once
// The first half of an import: which disk items under the given sources become new folders and
// documents, which update or reuse files already in the tree, and which are left out, with the
// storage each document will take. Planning reads the disk and the local tree and changes
// nothing; the plan is a plain value that import_planned (import.h) performs later.
//
//   auto plan = transfer::plan_import(core, {"/home/me/notes"}, dest_id, ExistingPolicy::Update);
//   for (auto& e : plan->entries) if (is_big(e)) e.excluded = true;     // leave items out
//   auto done = transfer::import_planned(core, *plan, observer);
//
// Entries come in walking order: the sources as given (one inside another is dropped), each
// followed by its subtree depth first, a folder before its entries, siblings in byte order of
// their names. Items are examined without following symbolic links; a link is never imported.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/model/errors.h"
#include "ks/model/symkey.h"

namespace ks::core {
struct Ks;
}

namespace ks::transfer {

inline constexpr std::string_view kImportExportTarget = "vo_ra::service::import_export";

// What to do with names that already exist under the destination.
enum class ExistingPolicy : std::uint8_t {
  Copy,    // nothing is matched: every importable item becomes a new file
  Update,  // sources are matched by name against the destination's children, and the entries of
           // a matched folder against that folder's children
};
constexpr auto enum_names(ExistingPolicy) {
  return std::array<std::string_view, 2>{"Copy", "Update"};
}

enum class SkipReason : std::uint8_t {
  Hidden,       // a listed entry whose name begins with "."
  Unreadable,   // no metadata, no final name, a name that is not UTF-8, unreadable content or an
                // unlistable folder
  Unsupported,  // neither a folder nor a regular file (a symbolic link, a pipe, a device)
};
constexpr auto enum_names(SkipReason) {
  return std::array<std::string_view, 3>{"Hidden", "Unreadable", "Unsupported"};
}

namespace import_action {
struct Create {
  static constexpr std::string_view kName = "Create";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Create&) const = default;
};
// Write the disk content into this existing document.
struct Update {
  base::Uuid id;
  static constexpr std::string_view kName = "Update";
  static constexpr auto fields() { return std::tuple{base::field("id", &Update::id)}; }
  bool operator==(const Update&) const = default;
};
// An existing folder of that name (kept; the disk folder's entries are matched against its
// children), or an existing document with the same content.
struct Unchanged {
  base::Uuid id;
  static constexpr std::string_view kName = "Unchanged";
  static constexpr auto fields() { return std::tuple{base::field("id", &Unchanged::id)}; }
  bool operator==(const Unchanged&) const = default;
};
struct Skip {
  SkipReason reason = SkipReason::Unreadable;
  static constexpr std::string_view kName = "Skip";
  static constexpr auto fields() { return std::tuple{base::field("reason", &Skip::reason)}; }
  bool operator==(const Skip&) const = default;
};
}  // namespace import_action
using ImportAction = std::variant<import_action::Create, import_action::Update,
                                  import_action::Unchanged, import_action::Skip>;

namespace import_entry_kind {
struct Folder {
  static constexpr std::string_view kName = "Folder";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Folder&) const = default;
};
// Byte counts; all 0 for a skipped item. `encrypted_size` is the stored body's size (for an
// unchanged document the one already stored), `usage_increase` what the import adds to usage.
struct Document {
  std::uint64_t disk_size = 0;
  std::uint64_t encrypted_size = 0;
  std::uint64_t usage_increase = 0;
  static constexpr std::string_view kName = "Document";
  static constexpr auto fields() {
    return std::tuple{base::field("disk_size", &Document::disk_size),
                      base::field("encrypted_size", &Document::encrypted_size),
                      base::field("usage_increase", &Document::usage_increase)};
  }
  bool operator==(const Document&) const = default;
};
}  // namespace import_entry_kind
using ImportEntryKind = std::variant<import_entry_kind::Folder, import_entry_kind::Document>;

struct ImportEntry {
  ImportEntryKind kind;
  std::filesystem::path disk_path;  // a source as given, or its folder's path joined with its name
  bool excluded = false;            // set by a caller to leave the item out of the import
  ImportAction action;

  bool operator==(const ImportEntry&) const = default;
};

struct ImportPlan {
  std::vector<ImportEntry> entries;
  base::Uuid dest;
};

// Validation(NonFolderWithChildren(dest)) when the destination is a document or a link, its
// lookup's error when it is missing; errors of the tree reads and of measuring a document end
// the planning. Problems of single disk items never do: they become Skip(Unreadable) entries.
Result<ImportPlan> plan_import(const core::Ks& core, const std::vector<std::filesystem::path>& sources,
                               const base::Uuid& dest, ExistingPolicy existing);

namespace detail {
// plan_import without measuring documents (their encrypted_size and usage_increase stay 0), for
// a caller that performs the plan at once and reads none of the figures: each file is then
// compressed and encrypted once, when it is imported.
Result<ImportPlan> plan_import_unmeasured(const core::Ks& core,
                                          const std::vector<std::filesystem::path>& sources,
                                          const base::Uuid& dest, ExistingPolicy existing);
}  // namespace detail

// A name beginning with "." (this platform has no hidden attribute).
bool is_hidden_entry(std::string_view name);

// The length of the encrypted body that `content` would be stored as under `key`.
Result<std::uint64_t> encrypted_size_of(const model::AesKey& key, base::ByteView content);

}  // namespace ks::transfer
