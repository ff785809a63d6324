#pragma once
// UTF-8 validation with the detail that decoders report: where the valid text ends and how long
// the bad sequence there is.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/debug.h"

namespace base {

struct Utf8Error {
  // Bytes before the first fault; they are valid UTF-8.
  std::size_t valid_up_to = 0;
  // Length of the maximal invalid sequence at `valid_up_to` (1 to 3 bytes); absent when the
  // input ends inside a sequence that might have been completed by more bytes.
  std::optional<std::size_t> error_len;
  bool operator==(const Utf8Error&) const = default;

  // Utf8Error { valid_up_to: 2, error_len: Some(1) }
  bool debug_fmt(Formatter& f) const {
    return f.debug_struct("Utf8Error")
        .field("valid_up_to", valid_up_to)
        .field("error_len", error_len)
        .finish();
  }
  // "invalid utf-8 sequence of 1 bytes from index 2", or for input that ends inside a
  // sequence "incomplete utf-8 byte sequence from index 1".
  std::string message() const;
};

// Nothing when all of `bytes` is valid UTF-8 (no surrogates, no overlong forms, nothing above
// U+10FFFF).
std::optional<Utf8Error> utf8_check(ByteView bytes);
inline std::optional<Utf8Error> utf8_check(std::string_view s) {
  return utf8_check(as_bytes(s));
}
inline bool is_utf8(std::string_view s) {
  return !utf8_check(s);
}

// The text with every maximal invalid sequence (and an unfinished one at the end) replaced by
// U+FFFD.
std::string utf8_lossy(std::string_view s);

// Leading and trailing characters with Unicode's White_Space property removed (line ends, tabs,
// U+00A0, U+3000, ...). Bytes that are not UTF-8 end the trimming where they stand.
std::string_view trim_white_space(std::string_view text);

}  // namespace base
