#pragma once
// Usernames as the account services store and send them: lower-cased with Unicode's full
// lower-case mapping, so that "Σ" at the end of a word becomes "ς", "İ" becomes "i" followed by
// U+0307, and "ẞ" becomes "ß". ASCII-only folding would let "ALICE" and "alice" register as two
// accounts and would send the server a name it does not expect.
//
//   std::string name = lower_username("ΟΔΟΣ");   // "οδο" then U+03C2, the final sigma
//   if (!username_fits(name)) ...                 // more than 32 bytes
#include <cstddef>
#include <string>
#include <string_view>

namespace ks::model {

// The limit counts UTF-8 bytes of the lower-cased form, not characters.
inline constexpr std::size_t kMaxUsernameBytes = 32;

// Language-neutral full lower-casing (context-sensitive final sigma included). Bytes that are
// not UTF-8 are replaced by U+FFFD first, so the result is always valid UTF-8.
std::string lower_username(std::string_view username);

inline bool username_fits(std::string_view lowered) {
  return lowered.size() <= kMaxUsernameBytes;
}

}  // namespace ks::model
