#pragma once
// Stands in for the pull until it joins the run: it brings nothing in, so a synchronisation is
// the push and the clean-up alone. The pull's own entry point replaces this header and its
// source.
#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
struct SyncGuardState;
}  // namespace ks::core

namespace ks::sync {

Result<void> sync_pull(const core::Ks& ks, core::SyncGuardState& context);

}  // namespace ks::sync
