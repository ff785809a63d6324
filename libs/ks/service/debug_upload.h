#pragma once
// After a successful synchronisation of a listed user: the debug information goes to the server
// the first time, and afterwards whenever a panic report newer than the last one sent appeared.
// The list of users is a setting, empty unless the user fills it (ks/model/user_lists.h), so for
// everybody else nothing is listed, read, collected or sent. Every failure is a warning in the
// log; none changes the sync's result.
//
// What leaves the machine is the DebugInfo record (ks/status/debug_info.h): the client id, the
// time, the user name and server address, versions and platform, the data directory's path,
// the last-sync text, the integrity outcome without document checks, whether a sync runs, the
// status record (file ids, usage figures, no names) and the text of every panic report.
#include "ks/model/account.h"

namespace ks::core {
struct Ks;
}

namespace ks::service {

inline constexpr std::string_view kSyncerTarget = "vo_ra::subscribers::syncer";

void upload_debug_info(const core::Ks& ks, const model::Account& account);

}  // namespace ks::service
