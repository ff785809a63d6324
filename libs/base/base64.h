#pragma once
// Strict base64. Decoding accepts exactly one text per byte string: the one the encoder of the
// same alphabet and padding writes. Keys and account strings are compared and signed in their
// decoded form, so a second spelling of the same bytes must not pass.
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace base {

enum class Base64Alphabet : std::uint8_t {
  Standard,  // A-Z a-z 0-9 + /
  UrlSafe,   // A-Z a-z 0-9 - _
};

struct Base64Options {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  bool padding = true;  // "=" up to a multiple of four characters
};

inline constexpr Base64Options kBase64Standard{Base64Alphabet::Standard, true};
inline constexpr Base64Options kBase64StandardNoPad{Base64Alphabet::Standard, false};
inline constexpr Base64Options kBase64UrlSafe{Base64Alphabet::UrlSafe, true};
inline constexpr Base64Options kBase64UrlSafeNoPad{Base64Alphabet::UrlSafe, false};

std::string base64_encode(ByteView data, Base64Options opts = kBase64Standard);

// Fails with one of
//   "Invalid symbol {byte}, offset {offset}."       a byte outside the alphabet, or "=" before
//                                                   the end
//   "Invalid input length: {symbols}"               a symbol count that no byte string encodes to
//   "Invalid last symbol {byte}, offset {offset}."  the last symbol carries bits that are not zero
//   "Invalid padding"                               padding missing, too long or not allowed
// Bytes are written as decimal numbers, offsets count bytes from 0.
std::expected<Bytes, std::string> base64_decode(std::string_view text,
                                                Base64Options opts = kBase64Standard);

}  // namespace base
