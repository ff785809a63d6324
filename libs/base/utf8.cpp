#include "base/utf8.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace base {
namespace {

// Length of the valid sequence at `i`, or the fault found there: a zero `len` with `bad` set to
// the maximal invalid prefix (0 when the input ends inside a possible sequence).
struct Step {
  std::size_t len;
  std::size_t bad;
};

Step step(ByteView b, std::size_t i) {
  const std::uint8_t c = b[i];
  if (c < 0x80) return {1, 0};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= b.size()) return {0, 0};
    const std::uint8_t x = b[i + k];
    const bool ok = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!ok) return {0, k};
  }
  return {need, 0};
}

}  // namespace

std::string Utf8Error::message() const {
  if (!error_len) return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
}

std::optional<Utf8Error> utf8_check(ByteView bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case (database replay checks every stored text): step over
    // eight such bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < bytes.size() && bytes[i] < 0x80) ++i;
    if (i == bytes.size()) break;
    Step s = step(bytes, i);
    if (s.len == 0) {
      Utf8Error e{i, std::nullopt};
      if (s.bad != 0) e.error_len = s.bad;
      return e;
    }
    i += s.len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto rest = as_bytes(s);
  while (true) {
    auto err = utf8_check(rest);
    if (!err) {
      out.append(as_text(rest));
      return out;
    }
    out.append(as_text(rest.first(err->valid_up_to)));
    out.append("\xEF\xBF\xBD");
    if (!err->error_len) return out;
    rest = rest.subspan(err->valid_up_to + *err->error_len);
  }
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace base
