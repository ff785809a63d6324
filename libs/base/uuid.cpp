/*
 * Creates, prints and parses 16-byte identifiers. Parsing runs in stages that rely on each other:
 * the text is checked as UTF-8, a wrapper is stripped, characters are checked, then the grouping
 * or length, and only then are digits packed into bytes. Each stage returns its own error text,
 * and the final loop does no checks because the earlier stages guarantee 32 hex digits.
 */
#include "base/uuid.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/utf8.h"
#include "os/random.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The whole character starting at byte `i` of valid UTF-8 text.
std::string_view char_at(std::string_view s, std::size_t i) {
  // Byte `i` must start a character. For "é" (C3 A9) the loop takes in A9 and returns both bytes,
  // so the error text never holds half a character.
  std::size_t n = 1;
  while (i + n < s.size() && is_continuation(s[i + n])) ++n;
  return s.substr(i, n);
}

// Characters before byte `i`: what a user counts, whatever the encoding.
std::size_t char_index(std::string_view s, std::size_t i) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < i; ++k) n += is_continuation(s[k]) ? 0 : 1;
  return n;
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  os::secure_random(u.bytes);
  // The high half of byte 6 becomes 4 and the low half stays random: AB turns into 4B.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, so the first digit of this byte is 8, 9, a or b.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

Uuid Uuid::from_span(std::span<const std::uint8_t> b) {
  Uuid u;
  // The bound keeps the copy inside both arrays; bytes not reached keep the zeros that `u` starts
  // with.
  std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 16), u.bytes.begin());
  return u;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::string Uuid::to_simple_string() const {
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

bool Uuid::is_nil() const {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  // utf8_check returns a value on failure. Cutting out and counting characters below depends on
  // valid text.
  if (utf8_check(text)) return std::unexpected(std::string("non-UTF8 input"));

  // Positions in the details count characters of the whole input, so that they point at the
  // character the user typed whatever wrapper surrounds the digits.
  std::string_view body = text;
  std::size_t offset = 0;
  bool wrapped = false;
  // A wrapper is recognised only at its full length. "{12}" is not unwrapped, so its brace is
  // reported as an invalid character at 0.
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    body = text.substr(9);
    offset = 9;
    wrapped = true;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
    offset = 1;
    wrapped = true;
  }

  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '-') {
      ++hyphens;
    } else if (hex_digit_value(body[i]) < 0) {
      return std::unexpected(fmt::format("invalid character: found `{}` at {}", char_at(body, i),
                                         char_index(text, offset + i)));
    }
  }
  // From here on the body is ASCII: hex digits and hyphens.

  if (hyphens > 0) {
    if (hyphens != 4) {
      return std::unexpected(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
    }
    std::size_t group = 0;
    std::size_t len = 0;
    // Runs one step past the end so that the last group is closed just as a hyphen closes the
    // others. With exactly four hyphens that makes five closings, so `group` stays within the
    // table.
    for (std::size_t i = 0; i <= body.size(); ++i) {
      if (i < body.size() && body[i] != '-') {
        ++len;
        continue;
      }
      if (len != kGroupLengths[group]) {
        return std::unexpected(
            fmt::format("invalid group length in group {}: expected {}, found {}", group,
                        kGroupLengths[group], len));
      }
      ++group;
      len = 0;
    }
  } else if (wrapped) {
    // Braces and the URN prefix belong to the hyphenated form only.
    return std::unexpected(std::string("failed to parse a UUID"));
  } else if (body.size() != 32) {
    // Empty input ends up here too, as "found 0".
    return std::unexpected(fmt::format("invalid length: found {}", char_index(text, text.size())));
  }

  Uuid u;
  std::size_t k = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '-') continue;
    const int v = hex_digit_value(body[i]);
    // `k` counts digits, not characters, so hyphens do not shift the pairs. For "a7" the first
    // digit stores A0 and the second adds 07, giving A7.
    u.bytes[k / 2] = static_cast<std::uint8_t>(k % 2 == 0 ? v << 4 : u.bytes[k / 2] | v);
    ++k;
  }
  return u;
}

}  // namespace base
