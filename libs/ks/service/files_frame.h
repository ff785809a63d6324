#pragma once
// The frame every file and path service runs in: a debug span named after the operation, one
// transaction, a fresh local view (last-synced table under the local changes) with empty caches,
// and one error event in the span when the operation fails, after its transaction is released.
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

#include "ks/io/core_db.h"
#include "ks/model/caching_tree.h"
#include "ks/model/core_tree.h"
#include "ks/model/edits.h"
#include "ks/model/layered_tree.h"
#include "ks/model/validate.h"
#include "ks/service/logging.h"

namespace ks::service {

inline constexpr std::string_view kFileServiceTarget = "vo_ra::service::file";
inline constexpr std::string_view kPathServiceTarget = "vo_ra::service::path";
inline constexpr std::string_view kRedacted = "<redacted>";

// The most bytes a name given to create_file or rename_file may have.
inline constexpr std::size_t kMaxFileNameBytes = 230;

// The step that validates and writes a staged change.
using ServiceCommit = model::ValidateAndCommit;

// True only for a LOG_LEVEL value that names debug or trace (by name in any case, or 4 or 5 with
// an optional "+"); unset, empty, other levels and unreadable values are all false.
bool names_in_logs_for(std::optional<std::string_view> log_level);
// The same for this process's LOG_LEVEL as it stands.
bool names_in_logs();

// A span field holding a name or a path: the text itself, or kRedacted.
Field name_field(std::string_view name, std::string_view text);

template <class Fields, class Body>
auto in_service_span(std::string_view target, std::string_view name, Fields&& fields,
                     Body&& body) {
  Span span;
  if (log_enabled(Level::Debug)) span = Span(Level::Debug, target, name, fields());
  auto entered = span.enter();
  auto result = body();
  if (!result) KS_LOG(Level::Error, target, "", field("error", result.error()));
  return result;
}

using MetadataTable = encoding::MetadataTable;
using ReadView = model::CachingTree<model::LayeredTree<model::CoreTree<const MetadataTable>,
                                                       model::CoreTree<const MetadataTable>>>;
using WriteView = model::CachingTree<
    model::LayeredTree<model::CoreTree<const MetadataTable>, model::CoreTree<MetadataTable>>>;

// Reads nothing until it is asked.
inline ReadView local_view(const io::CoreV5& db) {
  return ReadView(model::stage(model::CoreTree(&db.table<io::kBaseMetadata>()),
                               model::CoreTree(&db.table<io::kLocalMetadata>())));
}
// Staged changes go into the local-changes table of the open write transaction.
inline WriteView local_view(io::CoreV5& db) {
  const io::CoreV5& ro = db;
  return WriteView(model::stage(model::CoreTree(&ro.table<io::kBaseMetadata>()),
                                model::CoreTree(&db.table<io::kLocalMetadata>())));
}

}  // namespace ks::service
