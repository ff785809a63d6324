#include "ks/sync/run_pull_stand_in.h"

namespace ks::sync {

Result<void> sync_pull(const Ks&, SyncGuardState&) { return {}; }

}  // namespace ks::sync
