#include "ks/core/transactions.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "ks/core/db_damage.h"
#include "ks/core/ks.h"
#include "ks/core/valid_tree.h"
#include "ks/diag/budget.h"
#include "ks/diag/logging.h"
#include "ks/model/error_convert.h"
#include "ks/model/user_lists.h"

namespace ks::core {

namespace {

using diag::Level;

// Tables whose change by another process is worth telling listeners about, in the order they are
// tested; the event says only that something moved, so the first hit ends the test.
constexpr std::size_t kWatchedTables[] = {kAccount,       kLastSynced,   kIdList8, kUsernames,
                                          kLocalMetadata, kBaseMetadata, kRoot};

// The tables the damage checks read (ks/core/db_damage.h).
constexpr std::size_t kCheckedTables[] = {kAccount, kRoot, kLocalMetadata, kBaseMetadata};

std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits,
                          std::string_view unit) {
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
}

void report_slow_wait(std::string_view kind, std::chrono::steady_clock::duration waited) {
  if (waited <= runtime::kSlowWait) return;
  KS_LOG(
      Level::Warn, kIoTarget,
      fmt::format("{} transaction lock acquisition took {}", kind,
                  format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(waited))));
}

bool any_pending(CoreV5& db) {
  for (std::size_t t = 0; t < CoreV5::kTableCount; ++t)
    if (db.view(t).has_pending()) return true;
  return false;
}

}  // namespace

std::optional<diag::HoldClock::time_point> lock_budget_start(bool lock_budget_enabled,
                                                             const Keychain& keychain) {
  if (!lock_budget_enabled) return std::nullopt;
  auto account = keychain.cached_account();
  if (!account) return std::nullopt;
  if (!model::is_lock_report_user((*account)->username)) return std::nullopt;
  return diag::HoldClock::now();
}

std::string format_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

ReadTx::~ReadTx() {
  diag::check_lock_budget("read", hold_start_);
}

tree::KnownValidTree WriteTx::known_tree() {
  tree::KnownValidTree out;
  if (user_ && tree_vouched(*guard_, *user_)) out.user = user_;
  if (!index_) index_ = take_near_index(*guard_);
  out.index = index_.get();
  return out;
}

bool WriteTx::index_follows() const {
  if (!index_) return false;
  CoreV5& db = *guard_;
  return left_valid_ ||
         (!db.view(kBaseMetadata).has_pending() && !db.view(kLocalMetadata).has_pending());
}

// What a commit leaves beside the log for the next process, and for this one's next change.
void WriteTx::after_commit(const std::optional<model::PublicKey>& valid_for, bool keep_index) {
  CoreV5& db = *guard_;
  if (!tables_cache_held()) refresh_tables_cache(db);
  save_valid_tree(db.log().dir());
  if (valid_for) mark_tree_valid(db, *valid_for);
  if (keep_index) keep_near_index(db, std::move(index_));
  index_.reset();
}

std::optional<model::PublicKey> WriteTx::valid_after_commit() const {
  CoreV5& db = *guard_;
  // A commit that writes nothing leaves the log, and what a mark says of it, as they were.
  if (!user_ || !any_pending(db)) return std::nullopt;
  if (left_valid_) return user_;
  // No change of the tree: it is the one the transaction began on, as known as it was.
  if (db.view(kBaseMetadata).has_pending() || db.view(kLocalMetadata).has_pending())
    return std::nullopt;
  if (!tree_vouched(db, *user_)) return std::nullopt;
  return user_;
}

WriteTx::~WriteTx() {
  if (pending_) {
    const auto valid_for = valid_after_commit();
    const bool keep_index = index_follows();
    if (auto r = commit_pending(); !r) {
      KS_LOG(Level::Error, kIoTarget, "failed to flush database transaction on drop",
             diag::field("error", r.error()));
    } else {
      after_commit(valid_for, keep_index);
    }
  }
  diag::check_lock_budget("write", hold_start_);
}

std::expected<std::uint64_t, tallydb::DbError> WriteTx::commit_pending() {
  auto tx = std::move(*pending_);
  pending_.reset();
  const auto& local = guard_->table<kLocalMetadata>();
  if (!journal_ || !local.has_pending()) return guard_->commit_transaction(std::move(tx));
  const std::uint64_t before = local.last_modified();
  auto keys = local.pending_keys();
  auto r = guard_->commit_transaction(std::move(tx));
  // A failed commit leaves the table as nobody can say: the next reader reads it whole.
  journal_->note(before, local.last_modified(), r ? std::move(keys) : std::nullopt);
  return r;
}

Result<void> WriteTx::commit() {
  if (!pending_) return {};
  const auto valid_for = valid_after_commit();
  const bool keep_index = index_follows();
  if (auto r = commit_pending(); !r) {
    index_.reset();
    return std::unexpected(ks_err_from_db_error(std::move(r.error())));
  }
  after_commit(valid_for, keep_index);
  return {};
}

Result<void> WriteTx::abort() {
  index_.reset();  // it may have followed writes the abort takes back
  if (!pending_) return {};
  auto tx = std::move(*pending_);
  pending_.reset();
  if (auto r = guard_->abort_transaction(std::move(tx)); !r)
    return std::unexpected(ks_err_from_db_error(std::move(r.error())));
  return {};
}

ReadTx ro_transaction(const Ks& ks) {
  auto guard = ks.db->read();
  report_slow_wait("readonly", guard.waited());
  auto hold = lock_budget_start(ks.config.lock_budget, ks.keychain);
  return ReadTx(std::move(guard), hold);
}

Result<WriteTx> rw_transaction(const Ks& ks) {
  auto guard = ks.db->write();
  report_slow_wait("readwrite", guard.waited());
  auto hold = lock_budget_start(ks.config.lock_budget, ks.keychain);
  CoreV5& db = *guard;
  const std::uint64_t before = db.last_modified();
  auto begun = db.begin_transaction();
  if (!begun) {
    // The guard's check still runs, then the lock is released.
    diag::check_lock_budget("write", hold);
    return std::unexpected(ks_err_from_db_error(std::move(begun.error())));
  }
  // What other processes wrote is held to the same checks as an open's tables (the values
  // their records wrote); damaged tables stay refused until the database is opened again.
  const bool checked_moved = std::any_of(
      std::begin(kCheckedTables), std::end(kCheckedTables),
      [&](std::size_t t) { return db.view(t).last_modified() > before; });
  if (checked_moved) {
    if (auto damage = find_replayed_damage(db)) {
      std::string text = describe_damage(db, *damage);
      (void)db.abort_transaction(std::move(*begun));
      db.log().set_in_progress(true);
      diag::check_lock_budget("write", hold);
      return fail(KsErrKind::unexpected(std::move(text)));
    }
  }
  std::optional<model::PublicKey> user;
  if (auto key = ks.keychain.cached_public_key()) user = std::move(*key);
  WriteTx tx(std::move(guard), std::move(*begun), hold, std::move(user), ks.local_changes);

  if (auto bytes = db.log().take_discarded())
    KS_LOG(Level::Error, kIoTarget, "discarded an incomplete database write",
           diag::field("bytes", *bytes));

  // Another process stored the account: a keychain still without one takes it in.
  if (db.table<kAccount>().last_modified() > before && !ks.keychain.cached_account()) {
    if (const auto& account = db.table<kAccount>().get()) {
      // A store that raced with ours leaves the keychain filled all the same.
      if (ks.keychain.cache_account(*account)) ks.queue_user_signed_in();
    }
  }
  for (std::size_t t : kWatchedTables) {
    if (db.view(t).last_modified() > before) {
      ks.queue_ipc_changes_applied();
      break;
    }
  }
  return tx;
}

}  // namespace ks::core
