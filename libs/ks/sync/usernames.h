#pragma once
// The user names behind the keys in the access lists of the last-synced files, so that listings
// can name owners and sharers without asking the server.
//
//   fetch_usernames(core);   // always succeeds
//
// Only keys the table does not hold are asked for, each once, one request at a time and with no
// transaction open meanwhile. A key the server knows no user for is recorded as "<unknown>" and
// never asked for again; any other failure records nothing and the key is asked for next time.
// A name that is not valid UTF-8 or holds a control character is recorded as "<unknown>": names
// end up on the user's terminal.
#include <string>
#include <string_view>

#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
}

namespace ks::sync {

inline constexpr std::string_view kUnknownUsername = "<unknown>";

// Beside the database: the state of the last-synced and names tables a pass found every key
// named in, so that a sync that changed neither reads no file for names. Derived state: missing,
// torn or stale, it costs the pass it would have spared.
inline constexpr std::string_view kNamesKnownName = "names-known";

Result<void> fetch_usernames(const core::Ks& ks);

// The name as the table keeps it.
std::string username_to_store(std::string_view from_server);

}  // namespace ks::sync
