#pragma once
// A schema: a fixed, ordered list of tables sharing one directory, one log and one lock file.
// A table's position in the list is its table_id in the log.
//
//   using Db = tallydb::Schema<SingleTable<Account>, LookupTable<Uuid, SignedMeta>, ...>;
//   auto db = Db::open({.path = dir});
//   auto tx = db->begin_transaction();          // lock, catch up with other processes
//   db->table<1>().insert(id, meta);             // memory first, change kept pending
//   auto seq = db->commit_transaction(std::move(*tx));   // one record, flushed, lock released
//
// A transaction that must not take effect is aborted instead: its pending changes are dropped
// and every table returns to its state at begin. A handle dropped without either releases the
// lock and leaves its changes pending, which poisons the next begin.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

#include "tallydb/error.h"
#include "tallydb/log.h"
#include "tallydb/tables_cache.h"
#include "tallydb/views/table_view.h"

namespace tallydb {

struct TxHandle {
  LockHandle lock;
  std::uint64_t seq = 0;
};

// How much of a log a replay reads at a time (more when one record is longer).
inline constexpr std::size_t kReplayPiece = std::size_t{1} << 20;

// The schema's work over its tables, independent of their types.
class SchemaCore {
 public:
  static std::expected<SchemaCore, DbError> open(const DbConfig& config,
                                                 std::span<TableView* const> tables);

  std::expected<TxHandle, DbError> begin_transaction();
  std::expected<std::uint64_t, DbError> commit_transaction(TxHandle tx);
  std::expected<void, DbError> abort_transaction(TxHandle tx);

  // The catch-up with what other processes appended; the lock comes back on success and is
  // closed on failure.
  std::expected<std::optional<LockHandle>, DbError> replay_log(std::optional<LockHandle> lock);
  // One Events payload of every table's pending changes, in table order.
  Bytes collect_pending_writes(std::uint64_t seq);

  std::uint64_t last_modified() const { return last_modified_; }
  DbLog& log() { return log_; }
  const DbLog& log() const { return log_; }

  // The derived cache of the tables (tallydb/tables_cache.h): how many bytes of the active log
  // the tables hold beyond what the cache covers (all of them when it covers none of this log,
  // or when a part of it read since the open turned out damaged),
  // the cache's size (0 when there is none), and writing it for the tables as they are. The
  // caller chooses when a cache is worth writing, and writes one only of tables it trusts: a
  // cache is believed on every later open.
  std::uint64_t uncached_bytes() const;
  std::uint64_t cache_bytes() const { return cache_ ? cache_->file_bytes : 0; }
  // Nothing on a read-only database; Poisoned while a change is pending or failed.
  std::expected<void, DbError> save_cache();

 private:
  SchemaCore(DbLog log, std::span<TableView* const> tables)
      : log_(std::move(log)), tables_(tables.begin(), tables.end()) {}
  // `offset`: where the record starts in the active log.
  std::expected<void, DbError> apply_record(const EventsEntry& record, std::uint64_t offset);
  // Decodes what the tables kept as bytes during an open's replay.
  std::expected<void, DbError> settle_tables();
  std::expected<void, DbError> handle_rotated();
  // Ends a replay under the shared lock before a change to the files: the read position goes
  // back to `offset` and the open continues under the exclusive lock.
  std::expected<std::optional<LockHandle>, DbError> stop_for_exclusive(
      std::optional<LockHandle> lock, std::uint64_t offset);

  DbLog log_;
  std::vector<TableView*> tables_;
  std::optional<CacheCover> cache_;
  std::uint64_t last_modified_ = 0;
  // While the open replays under the shared lock; set when it must go on under the exclusive.
  bool replay_shared_ = false;
  bool needs_exclusive_ = false;
};

template <class... Tables>
class Schema {
 public:
  static constexpr std::size_t kTableCount = sizeof...(Tables);

  static std::expected<Schema, DbError> open(const DbConfig& config) {
    auto tables = std::make_unique<std::tuple<Tables...>>();
    auto views = views_of(*tables);
    auto core = SchemaCore::open(config, views);
    if (!core) return std::unexpected(std::move(core.error()));
    return Schema(std::move(tables), std::move(*core));
  }

  template <std::size_t I>
  auto& table() {
    return std::get<I>(*tables_);
  }
  template <std::size_t I>
  const auto& table() const {
    return std::get<I>(*tables_);
  }
  TableView& view(std::size_t table_id) { return *views_[table_id]; }

  [[nodiscard]] std::expected<TxHandle, DbError> begin_transaction() {
    return core_.begin_transaction();
  }
  [[nodiscard]] std::expected<std::uint64_t, DbError> commit_transaction(TxHandle tx) {
    return core_.commit_transaction(std::move(tx));
  }
  [[nodiscard]] std::expected<void, DbError> abort_transaction(TxHandle tx) {
    return core_.abort_transaction(std::move(tx));
  }

  std::uint64_t last_modified() const { return core_.last_modified(); }
  DbLog& log() { return core_.log(); }
  const DbLog& log() const { return core_.log(); }
  std::uint64_t uncached_bytes() const { return core_.uncached_bytes(); }
  std::uint64_t cache_bytes() const { return core_.cache_bytes(); }
  [[nodiscard]] std::expected<void, DbError> save_cache() { return core_.save_cache(); }

 private:
  using Views = std::array<TableView*, kTableCount>;
  static Views views_of(std::tuple<Tables...>& t) {
    return std::apply([](auto&... tb) { return Views{static_cast<TableView*>(&tb)...}; }, t);
  }
  Schema(std::unique_ptr<std::tuple<Tables...>> tables, SchemaCore core)
      : tables_(std::move(tables)), views_(views_of(*tables_)), core_(std::move(core)) {}

  std::unique_ptr<std::tuple<Tables...>> tables_;
  Views views_;
  SchemaCore core_;
};

}  // namespace tallydb
