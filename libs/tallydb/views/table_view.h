#pragma once
// What a schema asks of each of its tables: replayed changes in, pending changes out, a
// snapshot when a log must be rebuilt from memory, and a rollback for aborted transactions.
#include <cstdint>
#include <expected>

#include "base/bytes.h"
#include "tallydb/error.h"

namespace tallydb {

class TableView {
 public:
  virtual ~TableView() = default;

  // The sequence number of the last transaction that changed the table.
  virtual std::uint64_t last_modified() const = 0;
  // Applies an event payload read back from the log, then records `seq` as the last change.
  // On failure the diffs before the bad one stay applied and last_modified keeps its value.
  virtual std::expected<void, DbError> apply(std::uint64_t seq, base::ByteView payload) = 0;
  // Hands out the pending bytes; when there were some, `seq` becomes the last change. The
  // content they describe becomes the state a later rollback returns to.
  virtual base::Bytes take_pending(std::uint64_t seq) = 0;
  // A payload that rebuilds the current content when applied to an empty table.
  virtual std::expected<base::Bytes, DbError> snapshot() const = 0;
  virtual bool has_pending() const = 0;
  // Drops the pending bytes and returns the content to its state at the last take_pending.
  virtual void rollback() = 0;
};

}  // namespace tallydb
