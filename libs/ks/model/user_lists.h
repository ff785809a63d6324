#pragma once
// Two lists of usernames that switch on extra reporting: the users whose database lock hold times
// are checked against the lock budget, and the users whose clients upload debug information and
// panic reports after a sync. Both are empty unless a setting fills them; no username is built
// in. Names compare byte for byte (no case folding, no trimming).
#include <string>
#include <string_view>
#include <vector>

namespace ks::model {

// Replace a list; safe while other threads ask.
void set_lock_report_users(std::vector<std::string> usernames);
void set_listed_users(std::vector<std::string> usernames);

// Fills both lists from the settings KS_LOCK_REPORT_USERS and KS_DEBUG_UPLOAD_USERS: usernames
// separated by commas, empty entries skipped. An unset setting leaves its list empty.
void load_user_lists_from_env();
// "a,b,,c" -> {"a", "b", "c"}.
std::vector<std::string> split_user_list(std::string_view text);

bool is_lock_report_user(std::string_view username);
bool is_listed_user(std::string_view username);

}  // namespace ks::model
