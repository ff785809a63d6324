#pragma once
// The frame every file and path service runs in: a debug span named after the operation, one
// transaction, a fresh local view (last-synced table under the local changes) with empty caches,
// and one event in the span when the operation fails, after its transaction is released: at
// error for a fault (is_fault), at debug for a refusal the caller handles (a path that names no
// file is how `new` learns that it may create one).
//
//   return in_service_span(kFileServiceTarget, "rename_file",
//       [&] { return std::vector<Field>{field("id", id), name_field("new_name", new_name)}; },
//       [&]() -> Result<void> { ... });
//
// File names and paths are what the user encrypts; the log file goes out with debug reports.
// So span fields holding them show only at a level the user asked for explicitly (LOG_LEVEL
// debug or trace); at the default level they read "<redacted>".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks/core/core_db.h"
#include "ks/diag/logging.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/edits.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/validate.h"

namespace ks::service {

inline constexpr std::string_view kFileServiceTarget = "vo_ra::service::file";
inline constexpr std::string_view kPathServiceTarget = "vo_ra::service::path";
inline constexpr std::string_view kRedacted = "<redacted>";

// The most bytes a name given to create_file or rename_file may have.
inline constexpr std::size_t kMaxFileNameBytes = 230;

// The step that validates and writes a staged change.
using ServiceCommit = tree::ValidateAndCommit;

// True only for a LOG_LEVEL value that names debug or trace (by name in any case, or 4 or 5 with
// an optional "+"); unset, empty, other levels and unreadable values are all false.
bool names_in_logs_for(std::optional<std::string_view> log_level);
// The same for this process's LOG_LEVEL as it stands.
bool names_in_logs();

// A span field holding a name or a path: the text itself, or kRedacted.
diag::Field name_field(std::string_view name, std::string_view text);
// A name or a path inside a log message's text, by the same rule.
std::string shown_name(std::string_view text);

template <class Fields, class Body>
auto in_service_span(std::string_view target, std::string_view name, Fields&& fields,
                     Body&& body) {
  diag::Span span;
  if (diag::log_enabled(diag::Level::Debug))
    span = diag::Span(diag::Level::Debug, target, name, fields());
  auto entered = span.enter();
  auto result = body();
  if (!result) {
    const auto level = is_fault(result.error().kind()) ? diag::Level::Error : diag::Level::Debug;
    KS_LOG(level, target, "", diag::field("error", result.error()));
  }
  return result;
}

using MetadataTable = core::MetadataTable;
using ReadView = tree::CachingTree<
    tree::LayeredTree<tree::CoreTree<const MetadataTable>, tree::CoreTree<const MetadataTable>>>;
using WriteView = tree::CachingTree<
    tree::LayeredTree<tree::CoreTree<const MetadataTable>, tree::CoreTree<MetadataTable>>>;

// Reads nothing until it is asked.
inline ReadView local_view(const core::CoreV5& db) {
  return ReadView(tree::stage(tree::CoreTree(&db.table<core::kBaseMetadata>()),
                              tree::CoreTree(&db.table<core::kLocalMetadata>())));
}
// Staged changes go into the local-changes table of the open write transaction.
inline WriteView local_view(core::CoreV5& db) {
  const core::CoreV5& ro = db;
  return WriteView(tree::stage(tree::CoreTree(&ro.table<core::kBaseMetadata>()),
                               tree::CoreTree(&db.table<core::kLocalMetadata>())));
}

}  // namespace ks::service
