/*
 * Lets a table that stands alone write its changes to its own log and catch up from it. Commit
 * turns the pending changes into one record, while replay applies newer records from the log's
 * tail and moves to the next log at a rotation marker. The in-progress flag is set before steps
 * that may stop halfway and cleared once they succeed, so after a failed one commit answers
 * Poisoned.
 */
#include "tallydb/views/table_view.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include "tallydb/frame.h"

namespace tallydb {

namespace {

[[noreturn]] void no_own_log() {
  std::fputs("view has no initialized log\n", stderr);
  std::abort();
}

}  // namespace

const DbLog& TableView::log() const {
  if (!own_log_) no_own_log();
  return *own_log_;
}

DbLog& TableView::log_mut() {
  if (!own_log_) no_own_log();
  return *own_log_;
}

// The log was rotated: move to its successor, or, when there is none, write a snapshot of the
// content as the successor and move to that.
std::expected<void, DbError> TableView::rotated_own_log() {
  DbLog& log = log_mut();
  log.set_in_progress(true);
  auto newer = log.find_newer_log();
  if (!newer) return std::unexpected(std::move(newer.error()));
  if (*newer) {
    auto r = log.reopen_log(**newer);
    if (!r) return r;
    log.set_in_progress(false);
    return {};
  }
  if (log.read_only()) return std::unexpected(DbError{db_error::MissingSnapshotLog{}});
  // Changes not yet written cannot survive a rebuild from memory; the flag stays set.
  if (!take_pending(log.seq()).empty()) return std::unexpected(DbError{db_error::Poisoned{}});
  auto snap = snapshot();
  if (!snap) return std::unexpected(std::move(snap.error()));
  // The snapshot carries the sequence number already reached, so numbering goes on from there in
  // the successor.
  auto target = log.write_snapshot_log(log.seq(), *snap);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return std::unexpected(DbError{db_error::MissingSnapshotLog{}});
  auto installed = log.install_snapshot_log(**target);
  if (!installed) return installed;
  auto r = log.reopen_log(**target);
  if (!r) return r;
  log.set_in_progress(false);
  return {};
}

// The lock is handed back on success only; after an error the caller no longer has it.
std::expected<LockHandle, DbError> TableView::replay(LockHandle lock) {
  DbLog& log = log_mut();
  for (;;) {
    auto bytes = log.read_log_tail();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    FrameCursor cursor(*bytes);
    for (bool rotated = false; !rotated;) {
      auto entry = cursor.next_log_entry();
      if (!entry) {
        if (auto* inc = entry.error().get<db_error::IncompleteLog>()) {
          // A half-written record at the end is cut off and counts as the end of the log, not as a
          // failure.
          auto cut = log.truncate_torn_tail(inc->remaining_bytes);
          if (!cut) return std::unexpected(std::move(cut.error()));
          return lock;
        }
        return std::unexpected(std::move(entry.error()));
      }
      if (!*entry) return lock;
      if (auto* ev = std::get_if<EventsEntry>(&**entry)) {
        // The content already includes this number, so applying it again is skipped.
        if (ev->seq_no == log.seq()) continue;
        if (ev->seq_no < log.seq())
          return std::unexpected(DbError{db_error::OutOfOrderSequence{log.seq(), ev->seq_no}});
        auto applied = apply(ev->seq_no, ev->payload);
        if (!applied) return std::unexpected(std::move(applied.error()));
        log.set_seq(ev->seq_no);
      } else {
        auto handled = rotated_own_log();
        if (!handled) return std::unexpected(std::move(handled.error()));
        // Leaves the old log's bytes, so the outer loop reads the tail of the log just opened.
        rotated = true;
      }
    }
  }
}

// `seq` must be higher than the last one, which is not checked here: after 5, a 3 is written and
// replay later rejects it.
std::expected<void, DbError> TableView::commit(std::uint64_t seq) {
  DbLog& log = log_mut();
  if (log.in_progress()) return std::unexpected(DbError{db_error::Poisoned{}});
  log.set_in_progress(true);
  Bytes payload = take_pending(seq);
  if (payload.empty()) {
    // The log's number stays put, so the caller can use `seq` again for the next real change.
    log.set_in_progress(false);
    return {};
  }
  // On failure the bytes are lost and the flag stays set: the table no longer matches its log.
  if (auto appended = log.append_log_entry(EventsEntry{seq, payload}); !appended) return appended;
  log.set_seq(seq);
  log.set_in_progress(false);
  return {};
}

}  // namespace tallydb
