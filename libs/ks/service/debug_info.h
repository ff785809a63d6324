#pragma once
// One record that describes this client installation for a developer: who it is, what it runs,
// where its data lives, when it last synced, the integrity check, the status and every panic
// report. It never holds the account's key or phrase, document contents or file names: the
// panic reports and the log lines they quote are the core's own texts (span fields with names
// are redacted at the default log level).
//
//   auto info = ks::status::debug_info(core, true);
//   print(ks::status::debug_info_pretty_json(info));
#include <string>

#include "base/uuid.h"
#include "ks/api/messages.h"
#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
}

namespace ks::service {

inline constexpr std::string_view kDebugTarget = "vo_ra::service::debug";
// Put before a panic report whose bytes were not UTF-8.
inline constexpr std::string_view kLossyPanicMark =
    "[this report is not valid UTF-8: its invalid bytes are shown as U+FFFD]\n";

// This client's id in CoreV5: created once, as a random UUID, by the first call.
Result<base::Uuid> get_or_create_client_id(const core::Ks& ks);
// The build's processor architecture, operating-system family and operating-system name.
std::string rust_triple();

// AccountNonexistent without an account (nothing is stored then); else the record, with the
// integrity check's outcome in `integrity` whatever it is. `check_docs` reads every text
// document too.
Result<api::DebugInfo> debug_info(const core::Ks& ks, bool check_docs);
// The same from inside a sync, which holds the sync mutex on this very thread: whether a sync
// runs is told, since trying the mutex from its holder is undefined.
Result<api::DebugInfo> debug_info(const core::Ks& ks, bool check_docs, bool is_syncing);

// The record as JSON indented by two blanks, without a final line break; for a failure,
// "Error retrieving debug info: " and the error's form.
std::string debug_info_pretty_json(const Result<api::DebugInfo>& info);

}  // namespace ks::service
