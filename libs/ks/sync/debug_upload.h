#pragma once
// After a successful synchronisation of a listed user: the debug information and the panic
// reports newer than the last one sent go to the server. Never fails the sync: every failure is
// a warning in the log.
#include "ks/model/account.h"

namespace ks::core {
struct Ks;
}

namespace ks::sync {

void upload_debug_info(const core::Ks& ks, const model::Account& account);

}  // namespace ks::sync
