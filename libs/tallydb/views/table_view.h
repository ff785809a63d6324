#pragma once
// What a schema asks of each of its tables: replayed changes in, pending changes out, a
// snapshot when a log must be rebuilt from memory, and a rollback for aborted transactions.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "tallydb/cached_rows.h"
#include "tallydb/error.h"
#include "tallydb/log.h"

namespace tallydb {

class TableView {
 public:
  TableView() = default;
  // A copy is the content alone: a log belongs to one table, so the copy has none. A move takes
  // the log along.
  TableView(const TableView&) {}
  TableView& operator=(const TableView& other) {
    if (this != &other) own_log_.reset();
    return *this;
  }
  TableView(TableView&&) noexcept = default;
  TableView& operator=(TableView&&) noexcept = default;
  virtual ~TableView() = default;

  // The sequence number of the last transaction that changed the table.
  virtual std::uint64_t last_modified() const = 0;
  // Applies an event payload read back from the log, then records `seq` as the last change.
  // On failure the diffs before the bad one stay applied and last_modified keeps its value.
  virtual std::expected<void, DbError> apply(std::uint64_t seq, base::ByteView payload) = 0;
  // Hands out the pending bytes; when there were some, `seq` becomes the last change. The
  // content they describe becomes the state a later rollback returns to.
  virtual base::Bytes take_pending(std::uint64_t seq) = 0;
  // The same bytes as pieces of whole changes, in order; none when nothing is pending. A table
  // whose transaction may write much keeps them so, so that its pending bytes never grow as one
  // vector that is copied into one twice its size.
  virtual std::vector<base::Bytes> take_pending_pieces(std::uint64_t seq) {
    std::vector<base::Bytes> out;
    if (base::Bytes b = take_pending(seq); !b.empty()) out.push_back(std::move(b));
    return out;
  }
  // A payload that rebuilds the current content when applied to an empty table.
  virtual std::expected<base::Bytes, DbError> snapshot() const = 0;
  // The snapshot as payloads of about `piece_bytes` each, handed to `sink` in order, that rebuild
  // the content when applied in that order to an empty table; at least one, so that an empty
  // table is handed over too. A table whose payload is one value hands over that one.
  using PieceSink = std::function<std::expected<void, DbError>(base::ByteView)>;
  virtual std::expected<void, DbError> snapshot_in_pieces(std::size_t piece_bytes,
                                                          const PieceSink& sink) const {
    (void)piece_bytes;
    auto snap = snapshot();
    if (!snap) return std::unexpected(std::move(snap.error()));
    return sink(*snap);
  }
  // A key-value table is held in the tables cache as rows that an open reads in place
  // (cached_rows.h), the others as snapshot pieces applied at open.
  virtual bool cached_as_rows() const { return false; }
  // Every entry as the encodings of its key and of its value, with the hashes of its value's
  // terms (row_term_hash; none for a table without terms), in no particular order.
  using RowSink = std::function<std::expected<void, DbError>(
      base::ByteView key, base::ByteView value, std::span<const std::uint64_t> terms)>;
  // Whether the table's values have terms (views/lookup.h) that the cache keeps with its rows.
  virtual bool has_terms() const { return false; }
  virtual std::expected<void, DbError> for_each_row(const RowSink& sink) const {
    (void)sink;
    return {};
  }
  // The empty table takes the cache's rows as its content, last changed at `last_modified`;
  // values are decoded as they are read.
  virtual void adopt_rows(CachedRows rows, std::uint64_t last_modified) {
    (void)rows;
    (void)last_modified;
  }

  virtual bool has_pending() const = 0;
  // Drops the pending bytes and returns the content to its state at the last take_pending.
  virtual void rollback() = 0;
  // Back to the empty table of a fresh open: no content, nothing pending, last_modified 0. What
  // an open does when a derived copy of the tables turned out unusable half-way through loading.
  virtual void reset() = 0;

  // An open replays a whole log, in which most values are replaced or removed by later records.
  // While deferred, a table may keep the bytes of a change's value instead of decoding it, and
  // decode only the values it still holds, once, when settle() ends the replay. The rest of a
  // change (its kind, its key, its frame) is read as it is applied.
  void set_deferred(bool on) { deferred_ = on; }
  // The offset in the log of the record being applied, named by an error that settle() finds.
  void set_record_offset(std::uint64_t offset) { record_offset_ = offset; }
  // Decodes the values kept as bytes. One that does not decode is Decode or TrailingBytes with
  // the offset of the record it came from.
  virtual std::expected<void, DbError> settle() { return {}; }

  // The content as it stands becomes the point from which a table that lists what replayed
  // records change (lookup.h) lists it: the schema calls it once a cache's tables are loaded,
  // its caller once it has checked what was listed.
  virtual void forget_replayed() {}

  // A table on its own, outside a schema, keeps its own log: each record holds the table's
  // payload itself. A table inside a schema never has one (the schema owns the log). Asking a
  // table without a log for it stops the program: that is a mistake of the calling code.
  const DbLog& log() const;
  DbLog& log_mut();
  // Drops the attached log, if any, and attaches `log`.
  void set_log(DbLog log) { own_log_.emplace(std::move(log)); }
  // Brings the table up to date with what its log holds beyond what was read; the lock comes
  // back on success and is closed on failure.
  std::expected<LockHandle, DbError> replay(LockHandle lock);
  // Writes the pending bytes as one record of sequence number `seq`; nothing when none are
  // pending.
  std::expected<void, DbError> commit(std::uint64_t seq);

 protected:
  bool deferred_ = false;
  std::uint64_t record_offset_ = 0;

 private:
  std::expected<void, DbError> rotated_own_log();

  std::optional<DbLog> own_log_;
};

}  // namespace tallydb
