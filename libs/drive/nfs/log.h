#pragma once
// The NFS server's own diagnostics go to this target; the drive's logger shows only the drive's.
#include <string_view>

#include "ks/diag/logging.h"

namespace drive::nfs {

inline constexpr std::string_view kNfsTarget = "drive::nfs";

}  // namespace drive::nfs
