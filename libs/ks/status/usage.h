#pragma once
// How much storage the signed-in account's files take, measured from the local metadata: each
// live file it owns counts its recorded document size plus a fixed 1000 bytes, once in the
// last-synced tree and once in the local view. The server contributes only the data cap, which
// refresh_usage fetches and keeps in memory for this process.
//
//   auto u = ks::status::get_usage(core);       // local only, never a request
//   auto r = ks::status::refresh_usage(core);   // "/get-usage" for the cap, then get_usage
#include <cstdint>
#include <optional>
#include <vector>

#include "base/uuid.h"
#include "ks/core/usage_measured.h"
#include "ks/model/errors.h"
#include "ks/model/usage.h"

namespace ks::core {
struct Ks;
}

namespace ks::status {

inline constexpr std::uint64_t kPerFileAllowance = 1000;

// id; synced: 0 when the file does not count in the last-synced tree; local: 0 when it does not
// count in the local view.
using UsageBreakdownEntry = core::UsageFileBytes;

// The sums of the entries: synced, added where local is larger, freed where synced is larger,
// local = synced + added - freed; the cap when one is given.
model::UsageMetrics compute_usage_metrics(const std::vector<UsageBreakdownEntry>& entries,
                                          std::optional<std::uint64_t> data_cap);

// Every counting file once: the local view's files first, then those that count only in the
// last-synced tree. AccountNonexistent without an account (no transaction is opened). Measured
// again only when either table or the owner changed since the last measure of this core.
Result<std::vector<UsageBreakdownEntry>> get_usage_breakdown(const core::Ks& ks);
// The breakdown's sums with the data cap this process last learned (none before the first
// successful refresh_usage).
Result<model::UsageMetrics> get_usage(const core::Ks& ks);
// How often the sums were brought up to date by the keys the commits touched and how often the
// tables were measured whole, since the process started; for tests.
struct UsageMeasures {
  std::uint64_t followed = 0;
  std::uint64_t whole = 0;
};
UsageMeasures usage_measures();

// Asks the server for the cap, keeps it, measures again and publishes the figures in the status
// (StatusUpdated only when they changed). ClientUpdateRequired, ServerUnreachable, or
// Unexpected with the request error's form; a failed request changes nothing.
Result<model::UsageMetrics> refresh_usage(const core::Ks& ks);

}  // namespace ks::status
