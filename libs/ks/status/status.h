#pragma once
// The core's one Status record: computed once at start-up, then kept current by the status
// subscriber, the one task that turns core events into status changes. Every replacement of the
// record is followed by one StatusUpdated, sent after the lock is released; nothing else sends it.
//
//   auto s = ks::status::get_status(core);          // a copy; never half-written
//   if (s.offline) ...                              // the last sync could not reach the server
//
// Usage is owned apart from the rest: set_status keeps the live usage, so a copy taken before a
// usage change never carries old figures back. A local recomputation runs 250 ms after a burst
// of changes (on a large account, twenty times what the last one took, when that is longer);
// the server refresh (only for a core that keeps working in the background) runs at
// most once per 60 seconds, counted from the end of the previous one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ks/model/errors.h"
#include "ks/model/status.h"
#include "ks/runtime/runtime.h"
#include "ks/core/events.h"

namespace ks::core {
struct Ks;
}

namespace ks::status {

inline constexpr std::string_view kStatusTarget = "vo_ra::subscribers::status";
inline constexpr auto kUsageRecomputeDelay = std::chrono::milliseconds(250);
inline constexpr auto kUsageRefreshSpacing = std::chrono::seconds(60);

// Run at start-up (ks/start/start.h) for callers that read the record, for a core that is not
// read-only: the first status (left at its initial value without an account), then the
// subscriber as a task of `rt`. Sends no StatusUpdated.
// A failing pending-shares query is logged and leaves the flag false; it does not stop start-up.
Result<void> compute_status(const core::Ks& ks, runtime::Runtime& rt);

model::Status get_status(const core::Ks& ks);

// How often the list of local changes (`dirty_locally`, in the order of the ids) was brought up
// to date by the keys the commits touched and how often the whole table was read, since the
// process started, and how often the record took a copy of the whole list instead of the keys
// that moved; for tests.
struct LocalChangeReads {
  std::uint64_t followed = 0;
  std::uint64_t whole = 0;
  std::uint64_t copied = 0;
};
LocalChangeReads local_change_reads();

// "never" for 0 (or nothing stored); else how long ago, by time_ago_text.
Result<std::string> last_synced_human(const core::Ks& ks);
std::string format_time_ago(std::int64_t time_ms);
std::string format_time_ago(std::int64_t time_ms, std::int64_t now_ms);
// "just now" below a minute (negative included), else "1 minute ago", "2 hours ago", ... up to
// months of 28 days.
std::string time_ago_text(std::int64_t elapsed_ms);

// syncing false, both transfer lists empty, both texts absent.
void reset_sync_progress(model::Status& status);

// The subscriber's body: one event at a time until `rt` stops.
void status_subscriber_loop(const core::Ks& ks, runtime::Runtime& rt, core::EventReceiver receiver);
// Applies one event to a copy of the record and writes it back where the event calls for it.
Result<void> update_status(const core::Ks& ks, runtime::Runtime& rt, const core::CoreEvent& event);

// Replaces the record, keeping its live usage; then StatusUpdated.
void set_status(const core::Ks& ks, model::Status status);
// Replaces the usage when it differs (then StatusUpdated); equal figures change nothing.
void set_usage(const core::Ks& ks, const model::UsageMetrics& usage);
// get_usage into set_usage; a failure is logged and ignored.
void status_refresh_usage(const core::Ks& ks);

// Brings what the status keeps beside the database for the next process (ks/status/kept_figures.h:
// the usage sums, whether shares wait) to the tables as they stand now, in the caller's thread,
// and the record's usage with them. A sync calls it after its last commit: the subscriber reaches
// the same only once it has worked the sync's end, and a command ends with its sync, often before
// that (a long sync leaves the subscriber far behind); the next process then summed the whole tree
// again. Costs what changed since the figures were last found; a failure is logged.
void keep_status_figures(const core::Ks& ks);

// At most one of each pending per core.
void schedule_usage_recompute(const core::Ks& ks, runtime::Runtime& rt);
void schedule_usage_refresh(const core::Ks& ks, runtime::Runtime& rt);
// How long a server refresh scheduled at `now` waits: the rest of 60 seconds after `last`,
// nothing without one or after it.
std::chrono::steady_clock::duration usage_refresh_wait(
    std::optional<std::chrono::steady_clock::time_point> last,
    std::chrono::steady_clock::time_point now);

// The pending-shares question the status asks (start-up, other processes' changes, end of a
// sync). Replaceable so that its failure can be exercised; an empty function restores the
// query of the local tree.
using PendingSharesQuery = std::function<Result<bool>(const core::Ks&)>;
void set_pending_shares_query(PendingSharesQuery query);
Result<bool> has_pending_shares(const core::Ks& ks);

}  // namespace ks::status
