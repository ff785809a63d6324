#pragma once
// One complete synchronisation of a data directory with the server, from any caller: the `sync`
// command, account creation, the drive's loop and the background tasks all come through
// Ks::sync, which runs `sync` (handed to the core at start-up, ks/start/start.h), which runs
// run_sync in its span.
//
//   if (auto r = core.sync(); !r) ...   // AlreadySyncing while another process syncs
//
// In order: the handle's sync mutex (a second sync of this core waits and then runs in full);
// "sync.lock" (another process or handle syncing makes this one fail at once, with no event);
// SyncStarted; the pull, then the push (the first error ends them); SyncFinished with that
// error's kind; the clean-up of the document store, whatever came before; then, for a listed
// user after a success, the debug upload. The lock file is closed before the mutex is released.
//
// When both the steps and the clean-up fail, the steps' error is the one returned (it is the
// cause; the clean-up's is logged), and a clean-up failure after successful steps is returned.
#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
struct SyncContext;
}  // namespace ks::core

namespace ks::sync {

Result<void> run_sync(const core::Ks& ks);
// run_sync in a span "sync", its error logged.
Result<void> sync(const core::Ks& ks);
// The pull, then the push; nothing else.
Result<void> sync_steps(const core::Ks& ks, core::SyncContext& context);

}  // namespace ks::sync
