/*
 * Reports a successful pull at once, leaving both its arguments untouched.
 */
#include "ks/sync/run_pull_stand_in.h"

namespace ks::sync {

Result<void> sync_pull(const core::Ks&, core::SyncGuardState&) {
  return {};
}

}  // namespace ks::sync
