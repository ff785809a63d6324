#pragma once
// Which usernames the server registers. The client lower-cases what the user types (with the
// full Unicode mapping) and keeps names to 32 bytes; the server holds every name to the same
// limit and to a plain alphabet, so that names stay unambiguous in listings and share prompts:
// lower-case ASCII letters, digits, '-', '_', '.' and any character outside ASCII. '+' joins a
// parent's name and a label in a sub-account's name and appears nowhere else.
#include <cstddef>
#include <string_view>

namespace server {

inline constexpr std::size_t kMaxUsernameBytes = 32;

// A name an account may register.
bool valid_username(std::string_view name);
// "{parent}+{label}" with a label of the same alphabet, within the same limit.
bool valid_sub_account_username(std::string_view name, std::string_view parent);
// Some account's name "+" some label, within the limit: a name that may belong to a sub-account.
bool is_sub_account_shape(std::string_view name);

}  // namespace server
