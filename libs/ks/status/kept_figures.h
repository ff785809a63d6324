#pragma once
// Figures of the status found over the two metadata tables, kept beside the database for the
// next process: the first status of every process (the usage sums, whether shares wait) would
// otherwise cost a pass over every file, and most commands change neither table. Each figure
// is kept with what it was found from (the owner, each table's last change and size, as the
// in-memory usage cache keys it), and is used only while the tables still show exactly that.
// Derived state in a mark file of its own (ks/core/mark_file.h): missing, torn or stale, it
// costs the reader the pass it would have spared, nothing more.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ks/core/usage_measured.h"

namespace ks::status {

// The usage sums of the breakdown: synced, added, freed (ks/status/usage.h).
inline constexpr std::string_view kUsageFiguresName = "usage-figures";
// Whether shares wait, and under which attachments option it was asked.
inline constexpr std::string_view kPendingSharesName = "pending-shares";

// The `count` values kept in `name` in `db_dir`, when they were found from `from`.
std::optional<std::vector<std::uint64_t>> read_kept_figures(const std::filesystem::path& db_dir,
                                                            std::string_view name,
                                                            const core::UsageMeasured& from,
                                                            std::size_t count);

// A failure is only logged: the next process finds the figures again.
void write_kept_figures(const std::filesystem::path& db_dir, std::string_view name,
                        const core::UsageMeasured& from, std::span<const std::uint64_t> values);

}  // namespace ks::status
