#include "tallydb/schema.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace tallydb {

std::expected<SchemaCore, DbError> SchemaCore::open(const DbConfig& config,
                                                    std::span<TableView* const> tables) {
  auto log = DbLog::open(config);
  if (!log) return std::unexpected(std::move(log.error()));
  // Reading needs only the shared side: every writer holds the exclusive side from its begin to
  // its commit, so while this open holds the lock no append is under way and the other opens
  // may read along. Cutting a torn tail or rebuilding a snapshot log changes files; for those
  // the replay stops and goes on under the exclusive side.
  auto lock = log->lock_db_file(/*shared=*/true);
  if (!lock) return std::unexpected(std::move(lock.error()));
  SchemaCore core(std::move(*log), tables);
  core.replay_shared_ = lock->has_value();
  // The cache's tables stand for the log up to the length it covers; the replay goes on from
  // there. The cache is read before the replay defers values, so each is decoded once.
  if (auto cover = load_tables_cache(core.log_, core.tables_)) {
    if (auto r = core.log_.rewind_to(cover->length); !r) return std::unexpected(std::move(r.error()));
    core.log_.set_seq(cover->seq);
    core.last_modified_ = cover->last_modified;
    core.cache_ = std::move(cover);
    // What the cache holds was found sound when it was written: what the replay lists from
    // here on is what the log added since.
    for (TableView* t : core.tables_) t->forget_replayed();
  }
  // Most values of a whole log are replaced or removed by later records: the tables decode only
  // what they hold at its end.
  for (TableView* t : core.tables_) t->set_deferred(true);
  auto replayed = core.replay_log(std::move(*lock));
  if (replayed && core.needs_exclusive_) {
    core.replay_shared_ = core.needs_exclusive_ = false;
    if (auto ex = (*replayed)->make_exclusive(); !ex) return std::unexpected(std::move(ex.error()));
    replayed = core.replay_log(std::move(*replayed));
  }
  core.replay_shared_ = false;
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  if (auto settled = core.settle_tables(); !settled)
    return std::unexpected(std::move(settled.error()));
  for (TableView* t : core.tables_) t->set_deferred(false);
  if (*replayed) {
    auto u = (*replayed)->unlock();
    if (!u) return std::unexpected(std::move(u.error()));
  }
  return core;
}

std::uint64_t SchemaCore::uncached_bytes() const {
  auto pos = log_.position();
  if (!pos) return 0;
  // A cache found damaged where a value was read stands for none of the log: it is to be
  // written afresh.
  if (cache_ && cache_->mapped && cache_->mapped->damaged()) return *pos;
  if (cache_ && cache_->log_name == log_.path().filename().string())
    return *pos - std::min(*pos, cache_->length);
  return *pos;
}

std::expected<void, DbError> SchemaCore::save_cache() {
  if (log_.read_only()) return {};
  if (log_.in_progress()) return std::unexpected(DbError{db_error::Poisoned{}});
  for (const TableView* t : tables_)
    if (t->has_pending()) return std::unexpected(DbError{db_error::Poisoned{}});
  auto pos = log_.position();
  if (!pos) return std::unexpected(std::move(pos.error()));
  auto cover = cover_of(log_, *pos, log_.seq(), last_modified_);
  if (!cover) return std::unexpected(std::move(cover.error()));
  auto written = write_tables_cache(log_.dir(), *cover, tables_);
  if (!written) return std::unexpected(std::move(written.error()));
  cover->file_bytes = *written;
  cache_ = std::move(*cover);
  return {};
}

Bytes SchemaCore::collect_pending_writes(std::uint64_t seq) {
  Bytes payload;
  for (std::size_t id = 0; id < tables_.size(); ++id) {
    Bytes pending = tables_[id]->take_pending(seq);
    if (pending.empty()) continue;
    encode_framed_event(payload, Event{id, std::nullopt, pending});
  }
  if (!payload.empty()) last_modified_ = seq;
  return payload;
}

std::expected<TxHandle, DbError> SchemaCore::begin_transaction() {
  if (log_.read_only()) return std::unexpected(DbError{db_error::ReadOnly{}});
  if (log_.in_progress()) return std::unexpected(DbError{db_error::Poisoned{}});
  log_.set_in_progress(true);
  // Changes made without a transaction, or left by a handle dropped without commit or abort:
  // no record holds them, so the tables no longer match the log.
  if (!collect_pending_writes(log_.seq()).empty())
    return std::unexpected(DbError{db_error::Poisoned{}});
  log_.set_in_progress(false);

  auto lock = log_.lock_db_file();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto replayed = replay_log(std::move(*lock));
  if (!replayed) {
    log_.set_in_progress(true);
    return std::unexpected(std::move(replayed.error()));
  }
  if (log_.seq() == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(DbError{db_error::SequenceExhausted{}});  // lock closes here
  return TxHandle{std::move(**replayed), log_.seq() + 1};
}

std::expected<std::uint64_t, DbError> SchemaCore::commit_transaction(TxHandle tx) {
  std::expected<std::uint64_t, DbError> result;
  if (log_.in_progress()) {
    result = std::unexpected(DbError{db_error::Poisoned{}});
  } else {
    log_.set_in_progress(true);
    // Each table's pending bytes go into the record as they are: the record of a transaction
    // that wrote every value of a large table is not copied whole twice over to be written.
    std::vector<std::vector<Bytes>> pending(tables_.size());
    std::vector<DbLog::EventPieces> events;
    for (std::size_t id = 0; id < tables_.size(); ++id) {
      pending[id] = tables_[id]->take_pending_pieces(tx.seq);
      if (!pending[id].empty()) events.push_back({id, std::nullopt, pending[id]});
    }
    if (!events.empty()) last_modified_ = tx.seq;
    if (events.empty()) {
      log_.set_in_progress(false);
      result = log_.seq();
    } else {
      auto appended = log_.append_events(tx.seq, events);
      if (!appended) {
        result = std::unexpected(std::move(appended.error()));
      } else {
        log_.set_seq(tx.seq);
        log_.set_in_progress(false);
        result = tx.seq;
      }
    }
  }
  auto unlocked = tx.lock.unlock();
  if (!unlocked && result) return std::unexpected(std::move(unlocked.error()));
  return result;
}

std::expected<void, DbError> SchemaCore::abort_transaction(TxHandle tx) {
  for (TableView* t : tables_) t->rollback();
  return tx.lock.unlock();
}

std::expected<void, DbError> SchemaCore::settle_tables() {
  for (TableView* t : tables_) {
    auto settled = t->settle();
    if (!settled) {
      const auto offset = settled.error().offset;
      return std::unexpected(std::move(settled.error()).at(log_.path().string(), offset));
    }
  }
  return {};
}

std::expected<void, DbError> SchemaCore::apply_record(const EventsEntry& record,
                                                      std::uint64_t offset) {
  for (TableView* t : tables_) t->set_record_offset(offset);
  FrameCursor frames(record.payload);
  for (;;) {
    auto frame = frames.next_frame();
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (!*frame) break;
    auto event = decode_exact<Event>(**frame);
    if (!event) return std::unexpected(std::move(event.error()));
    if (event->table_id >= tables_.size())
      return std::unexpected(DbError{db_error::UnknownTable{event->table_id}});
    auto applied = tables_[static_cast<std::size_t>(event->table_id)]->apply(
        event->last_modified.value_or(record.seq_no), event->payload);
    if (!applied) return applied;
  }
  last_modified_ = record.seq_no;
  log_.set_seq(record.seq_no);
  return {};
}

std::expected<void, DbError> SchemaCore::handle_rotated() {
  log_.set_in_progress(true);
  auto newer = log_.find_newer_log();
  if (!newer) return std::unexpected(std::move(newer.error()));
  if (*newer) {
    auto r = log_.reopen_log(**newer);
    if (!r) return r;
    log_.set_in_progress(false);
    return {};
  }
  if (log_.read_only()) return std::unexpected(DbError{db_error::MissingSnapshotLog{}});
  if (!collect_pending_writes(log_.seq()).empty())
    return std::unexpected(DbError{db_error::Poisoned{}});
  // A snapshot is of every value, also those an open's replay has not decoded yet.
  if (auto settled = settle_tables(); !settled) return settled;
  Bytes payload;
  for (std::size_t id = 0; id < tables_.size(); ++id) {
    auto snap = tables_[id]->snapshot();
    if (!snap) return std::unexpected(std::move(snap.error()));
    encode_framed_event(payload, Event{id, tables_[id]->last_modified(), *snap});
  }
  auto target = log_.write_snapshot_log(log_.seq(), payload);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return std::unexpected(DbError{db_error::MissingSnapshotLog{}});
  auto installed = log_.install_snapshot_log(**target);
  if (!installed) return installed;
  auto r = log_.reopen_log(**target);
  if (!r) return r;
  log_.set_in_progress(false);
  return {};
}

std::expected<std::optional<LockHandle>, DbError> SchemaCore::stop_for_exclusive(
    std::optional<LockHandle> lock, std::uint64_t offset) {
  if (auto r = log_.rewind_to(offset); !r) return std::unexpected(std::move(r.error()));
  needs_exclusive_ = true;
  return lock;
}

std::expected<std::optional<LockHandle>, DbError> SchemaCore::replay_log(
    std::optional<LockHandle> lock) {
  // The log is read a piece at a time, so that an open holds the tables and one piece, never
  // the whole log beside them. A record cut by the end of a piece is read again at the start of
  // the next; only at the end of the file is a short frame what an interrupted append left.
  std::size_t piece = kReplayPiece;
  for (;;) {
    auto bytes = log_.read_log_tail(piece);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    piece = kReplayPiece;
    const bool to_end = log_.tail_complete();
    const std::uint64_t base = log_.tail_start();
    auto here = [&](DbError e, std::size_t pos) {
      return std::unexpected(std::move(e).at(log_.path().string(), base + pos));
    };
    FrameCursor cursor(*bytes);
    bool rotated = false;
    bool piece_done = false;
    while (!rotated && !piece_done) {
      const std::size_t pos = cursor.position();
      auto entry = cursor.next_log_entry();
      if (!entry) {
        if (auto* inc = entry.error().get<db_error::IncompleteLog>()) {
          if (!to_end) {
            // The rest of this record lies beyond the piece: read on from its start, taking
            // at least the whole frame (the read stops at the end of the file whatever the
            // length says).
            const ByteView rest = ByteView(*bytes).subspan(pos);
            if (rest.size() >= kFrameHeader) {
              std::uint64_t n = 0;
              for (std::size_t i = 0; i < kFrameHeader; ++i) n = (n << 8) | rest[i];
              if (n <= std::numeric_limits<std::size_t>::max() - kFrameHeader)
                piece = std::max(piece, static_cast<std::size_t>(n) + kFrameHeader);
            }
            if (auto r = log_.rewind_to(base + pos); !r)
              return std::unexpected(std::move(r.error()));
            piece_done = true;
            continue;
          }
          // An interrupted append leaves a prefix of its one record; whole records behind the
          // short frame mean a damaged length instead, and cutting would take them with it.
          if (auto whole = find_records_after_short_frame(ByteView(*bytes).subspan(pos),
                                                          log_.seq())) {
            DbError damaged = std::move(entry.error());
            damaged.note = "whole records follow from offset " +
                           std::to_string(base + pos + *whole) +
                           ", so the log is damaged, not cut short by an interrupted write; it "
                           "is left as it is and nothing is written to it";
            return here(std::move(damaged), pos);
          }
          if (replay_shared_) return stop_for_exclusive(std::move(lock), base + pos);
          auto cut = log_.truncate_torn_tail(inc->remaining_bytes);
          if (!cut) return std::unexpected(std::move(cut.error()));
          return lock;
        }
        return here(std::move(entry.error()), pos);
      }
      if (!*entry) {
        if (to_end) return lock;
        piece_done = true;
        continue;
      }
      if (auto* ev = std::get_if<EventsEntry>(&**entry)) {
        // The first record of a log switched to carries the number already reached; anywhere
        // else a number that does not rise means a damaged or rewritten log, and skipping the
        // record would silently drop a committed transaction.
        if (ev->seq_no == log_.seq() && base + pos == 0) continue;
        if (ev->seq_no <= log_.seq()) {
          DbError e{db_error::OutOfOrderSequence{log_.seq(), ev->seq_no}};
          if (ev->seq_no == log_.seq())
            e.note = "the record repeats the sequence number of the one before it";
          return here(std::move(e), pos);
        }
        auto applied = apply_record(*ev, base + pos);
        if (!applied) return here(std::move(applied.error()), pos);
      } else {
        if (replay_shared_) {
          auto newer = log_.find_newer_log();
          if (!newer) return std::unexpected(std::move(newer.error()));
          if (!*newer) return stop_for_exclusive(std::move(lock), base + pos);
        }
        auto handled = handle_rotated();
        if (!handled) return std::unexpected(std::move(handled.error()));
        rotated = true;
      }
    }
  }
}

}  // namespace tallydb
