#include "ks/sync/run.h"

#include <mutex>
#include <optional>
#include <utility>

#include "ks/core/core_db.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/model/user_lists.h"
#include "ks/status/status.h"
#include "ks/diag/logging.h"
#include "ks/sync/cleanup.h"
#include "ks/sync/debug_upload.h"
#include "ks/sync/owner_deletion.h"
#include "ks/sync/push.h"
#include "ks/sync/pull.h"
#include "ks/sync/sync_lock.h"
#include "ks/sync/vouch.h"
#include "os/memory.h"

namespace ks::sync {

Result<void> sync(const core::Ks& ks) {
  diag::InSpan span(diag::Level::Debug, kSyncerTarget, "sync");
  auto r = run_sync(ks);
  if (!r) KS_LOG(diag::Level::Error, kSyncerTarget, "", diag::field("error", r.error()));
  return r;
}

Result<void> sync_steps(const core::Ks& ks, core::SyncContext& context) {
  if (auto pulled = sync_pull(ks, context); !pulled) return pulled;
  // The merge's trees are gone; the push builds its own lists on what they held.
  os::release_free_memory();
  if (auto pushed = sync_push(ks, context.held_back); !pushed) return pushed;
  delete_over_refused(ks, context);
  vouch_for_unseen_authority(ks, context.remote_changes, context.came_to_account,
                             context.left_account);
  return {};
}

Result<void> run_sync(const core::Ks& ks) {
  std::lock_guard context_lock(ks.sync_guard->mu);
  // Declared after the mutex so that it is closed first on every return.
  auto lock = lock_sync_file(ks);
  if (!lock) return std::unexpected(std::move(lock.error()));

  core::sync_progress(ks.events, core::sync_increment::SyncStarted{});
  Result<void> steps;
  {
    // The steps commit in many pieces; the tables' cache is written once after them, not at
    // every eighth of its size the log grows by meanwhile.
    core::TablesCacheHold hold;
    steps = sync_steps(ks, ks.sync_guard->value);
  }
  (void)core::in_write_transaction(ks, [](core::WriteTx&) -> Result<void> { return {}; });
  // Before the end is told: the command that ran this sync may end at once, and the next process
  // reads these figures first (a sync that changed nothing finds them as they were).
  status::keep_status_figures(ks);
  core::sync_progress(
      ks.events, core::sync_increment::SyncFinished{steps ? std::nullopt
                                                    : std::optional(steps.error().kind())});

  if (auto cleaned = cleanup_document_store(ks); !cleaned) {
    if (steps) return cleaned;
    KS_LOG(diag::Level::Warn, kSyncerTarget, "document store clean-up failed",
           diag::field("error", cleaned.error()));
  }
  if (!steps) return steps;

  auto account = ks.keychain.cached_account();
  if (!account) return std::unexpected(std::move(account.error()));
  if (model::is_listed_user((*account)->username)) upload_debug_info(ks, **account);
  return {};
}

}  // namespace ks::sync
