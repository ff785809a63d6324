/*
 * Alternates reads with timed waits: with nothing unwritten the loop goes straight to the read,
 * otherwise it first waits until input arrives or a store falls due.
 */
#include "cli/stream_writes.h"

#include <algorithm>

namespace kestrelle {

CommandResult run_stream_writes(const StreamIo& io) {
  bool unwritten = false;
  auto last_arrival = io.now();
  auto last_write = last_arrival;
  auto next_allowed = last_arrival;
  const auto write = [&]() -> CommandResult {
    const auto began = io.now();
    if (auto w = io.write(); !w) return w;
    const auto ended = io.now();
    unwritten = false;
    last_write = ended;
    // A store that took 2 s holds the next one back until 8 s after it ended; only the store at
    // the end of input ignores this.
    next_allowed = ended + (ended - began) * kStreamWriteBackoff;
    return {};
  };
  for (;;) {
    if (unwritten) {
      const auto interval_due = std::max(last_write + kStreamInterval, next_allowed);
      const auto pause_due = std::max(last_arrival + kStreamPause, next_allowed);
      // Tested before the wait, since input that is always ready could keep the wait from ever
      // timing out.
      if (io.now() >= interval_due) {
        if (auto w = write(); !w) return w;
        continue;
      }
      // Nothing arriving until the earlier of the two is a pause, or the interval is up.
      if (!io.input_by(std::min(interval_due, pause_due))) {
        if (auto w = write(); !w) return w;
        continue;
      }
    }
    auto got = io.read();
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    unwritten = true;
    last_arrival = io.now();
  }
  if (unwritten) return write();
  return {};
}

}  // namespace kestrelle
