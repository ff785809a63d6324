#pragma once
// Every core operation reaches the database through a transaction guard held in the core
// handle's database lock: ReadTx for reading (any number at once in a process), WriteTx for
// changing (one at a time in a process, and one at a time across processes through the flock on
// "db.lock", taken from the start of the write to its commit).
//
// Services run their writes through in_write_transaction, which commits when the body succeeds
// and aborts when it fails, so a failed operation leaves the database as it was:
//
//   return core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<Meta> {
//     auto& local = tx->table<core::kLocalMetadata>();
//     ...                                   // an error returned here drops every change
//     return meta;
//   });                                     // a failed commit is this call's error
//
// A WriteTx that is only dropped still commits what it changed (a failure of that commit can
// only be logged); code that can fail calls abort() or commit() itself.
//
// One guard at a time per thread: a thread that holds a ReadTx must drop it before asking for a
// WriteTx, since the write side waits for every reader of the process.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "ks/core/core_db.h"
#include "ks/core/keychain.h"
#include "ks/core/local_changes.h"
#include "ks/diag/budget.h"
#include "ks/model/errors.h"
#include "ks/runtime/rw_lock.h"
#include "ks/tree/near_index.h"
#include "tallydb/schema.h"

namespace ks::core {
struct Ks;
}

namespace ks::core {

using DbLock = runtime::RwLock<CoreV5>;
using HoldInstant = std::optional<std::chrono::steady_clock::time_point>;

// "150.2ms", "1.5s", "12µs", "7ns": every significant fractional digit, no trailing zeros, in the
// largest unit that keeps the whole part at least 1.
std::string format_duration(std::chrono::nanoseconds d);

class ReadTx {
 public:
  ReadTx(ReadTx&& o) noexcept
      : guard_(std::move(o.guard_)), hold_start_(std::exchange(o.hold_start_, std::nullopt)) {}
  ReadTx& operator=(ReadTx&&) = delete;
  ~ReadTx();

  const CoreV5& db() const { return *guard_; }
  const CoreV5* operator->() const { return &*guard_; }

 private:
  friend ReadTx ro_transaction(const Ks& ks);
  ReadTx(runtime::ReadGuard<CoreV5> guard, HoldInstant hold_start)
      : guard_(std::move(guard)), hold_start_(hold_start) {}

  runtime::ReadGuard<CoreV5> guard_;  // released last
  HoldInstant hold_start_;
};

class WriteTx {
 public:
  WriteTx(WriteTx&& o) noexcept
      : guard_(std::move(o.guard_)),
        pending_(std::exchange(o.pending_, std::nullopt)),
        hold_start_(std::exchange(o.hold_start_, std::nullopt)),
        user_(std::exchange(o.user_, std::nullopt)),
        left_valid_(std::exchange(o.left_valid_, false)),
        index_(std::move(o.index_)),
        journal_(std::move(o.journal_)) {}
  WriteTx& operator=(WriteTx&&) = delete;
  // Commits a transaction still pending; a failure is logged ("failed to flush database
  // transaction on drop") and the database is poisoned until it is opened again.
  ~WriteTx();

  CoreV5& db() const { return *guard_; }
  CoreV5* operator->() const { return &*guard_; }

  // One log record of every changed table, flushed before this returns; nothing for a
  // transaction that changed nothing. The flock is released either way.
  Result<void> commit();
  // Every table returns to its state at the start; nothing reaches the log.
  Result<void> abort();
  bool pending() const { return pending_.has_value(); }

  // What this transaction knows of the local view as the tables show it now, for the validated
  // edits of the service (ks/tree/validate.h): this core's user when it is a tree known valid
  // for them (ks/core/valid_tree.h), a base a change may be examined near without a digest; and
  // the process's index of it, when one is kept. Asked before the transaction writes the
  // metadata tables.
  tree::KnownValidTree known_tree();
  // Said by a caller whose every change of the metadata tables in this transaction went through
  // validate_and_commit_list with `known` (the value known_tree gave, as those writes left it),
  // or left the local view as `known` found it (values moved between the tables, showing the
  // same tree):
  // when it still names this core's user, the commit leaves its length marked valid for the
  // next change, and the index kept. The caller says it after its last write of those tables.
  void tree_left_valid(const tree::KnownValidTree& known) {
    left_valid_ = left_valid_ || (known.user && known.user == user_);
  }

 private:
  friend Result<WriteTx> rw_transaction(const Ks& ks);
  WriteTx(runtime::WriteGuard<CoreV5> guard, tallydb::TxHandle tx, HoldInstant hold_start,
          std::optional<model::PublicKey> user, std::shared_ptr<LocalChangeJournal> journal)
      : guard_(std::move(guard)),
        pending_(std::move(tx)),
        hold_start_(hold_start),
        user_(std::move(user)),
        journal_(std::move(journal)) {}
  // The user the commit leaves the tree marked valid for, if it does; asked before the commit.
  std::optional<model::PublicKey> valid_after_commit() const;
  // Whether the index handed out still describes the tables; asked before the commit.
  bool index_follows() const;
  void after_commit(const std::optional<model::PublicKey>& valid_for, bool keep_index);
  // The engine's commit of what is pending, with the journal told what it did to the local
  // changes.
  std::expected<std::uint64_t, tallydb::DbError> commit_pending();

  runtime::WriteGuard<CoreV5> guard_;  // released last
  std::optional<tallydb::TxHandle> pending_;
  HoldInstant hold_start_;
  std::optional<model::PublicKey> user_;
  bool left_valid_ = false;
  std::shared_ptr<tree::NearIndex> index_;
  std::shared_ptr<LocalChangeJournal> journal_;
};

// Waits for the read side; never fails. Sees what this process last left in the tables, not what
// other processes wrote since (only write transactions catch up).
ReadTx ro_transaction(const Ks& ks);

// Waits for the write side, takes the flock on "db.lock" and replays what other processes
// appended. When that moved a watched table, queues one IpcChangesApplied; when it stored an
// account and this handle's keychain has none, caches it and queues UserSignedIn first. Fails
// when the engine cannot begin (read-only database, poisoned, a lock or read failure).
Result<WriteTx> rw_transaction(const Ks& ks);

// Runs `body` in a write transaction: commits when it succeeds (a commit failure is returned),
// aborts when it fails.
template <class F>
auto in_write_transaction(const Ks& ks, F&& body) -> std::invoke_result_t<F, WriteTx&> {
  using R = std::invoke_result_t<F, WriteTx&>;
  auto tx = rw_transaction(ks);
  if (!tx) return R(std::unexpect, std::move(tx.error()));
  R result = std::forward<F>(body)(*tx);
  if (!result) {
    (void)tx->abort();  // the body's error is the one the caller needs
    return result;
  }
  if (auto c = tx->commit(); !c) return R(std::unexpect, std::move(c.error()));
  return result;
}

template <class F>
auto in_read_transaction(const Ks& ks, F&& body) -> std::invoke_result_t<F, const ReadTx&> {
  auto tx = ro_transaction(ks);
  return std::forward<F>(body)(std::as_const(tx));
}

// The lock-hold budget (ks/diag/budget.h) for a guard that has just obtained the lock: now, when
// the budget applies (the configuration's flag is set and the keychain's account is on the
// lock-report list); nothing otherwise.
std::optional<diag::HoldClock::time_point> lock_budget_start(bool lock_budget_enabled,
                                                             const Keychain& keychain);

}  // namespace ks::core
