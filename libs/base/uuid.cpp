#include "base/uuid.h"

#include <algorithm>

#include <fmt/format.h>
#include <optional>
#include <vector>
#include "os/random.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length in bytes of the UTF-8 sequence at `s[i]`, or 0 when it is not well formed. Only used to
// quote an offending character whole and to count characters, so a light check serves.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

struct Chars {
  std::vector<std::string_view> chars;  // each a whole UTF-8 character
};

std::optional<Chars> split_chars(std::string_view s) {
  Chars out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_seq_len(s, i);
    if (n == 0) return std::nullopt;
    out.chars.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

bool is_hex(std::string_view ch) {
  return ch.size() == 1 && hex_value(ch[0]) >= 0;
}

}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  os::secure_random(u.bytes);
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

Uuid Uuid::from_span(std::span<const std::uint8_t> b) {
  Uuid u;
  std::copy_n(b.begin(), std::min<std::size_t>(b.size(), 16), u.bytes.begin());
  return u;
}

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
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
  auto split = split_chars(text);
  if (!split) return std::unexpected(std::string("non-UTF8 input"));
  const auto& chars = split->chars;

  // Positions in the details count characters of the whole input, so that they point at the
  // character the user typed whatever wrapper surrounds the digits.
  std::size_t begin = 0;
  std::size_t end = chars.size();
  bool wrapped = false;
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    begin = 9;
    wrapped = true;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    begin = 1;
    end -= 1;
    wrapped = true;
  }

  for (std::size_t i = begin; i < end; ++i) {
    if (!is_hex(chars[i]) && chars[i] != "-") {
      return std::unexpected(fmt::format("invalid character: found `{}` at {}", chars[i], i));
    }
  }

  std::string digits;
  bool hyphenated = false;
  for (std::size_t i = begin; i < end; ++i) {
    if (chars[i] == "-") {
      hyphenated = true;
    } else {
      digits.push_back(chars[i][0]);
    }
  }

  if (hyphenated) {
    std::size_t groups = 1;
    for (std::size_t i = begin; i < end; ++i) groups += chars[i] == "-" ? 1 : 0;
    if (groups != 5) {
      return std::unexpected(fmt::format("invalid group count: expected 5, found {}", groups));
    }
    std::size_t group = 0;
    std::size_t len = 0;
    for (std::size_t i = begin; i <= end; ++i) {
      if (i == end || chars[i] == "-") {
        if (len != kGroupLengths[group]) {
          return std::unexpected(
              fmt::format("invalid group length in group {}: expected {}, found {}", group,
                          kGroupLengths[group], len));
        }
        ++group;
        len = 0;
      } else {
        ++len;
      }
    }
  } else if (wrapped) {
    // Braces and the URN prefix belong to the hyphenated form only.
    return std::unexpected(std::string("failed to parse a UUID"));
  } else if (digits.size() != 32) {
    return std::unexpected(fmt::format("invalid length: found {}", chars.size()));
  }

  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    u.bytes[i] =
        static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
  }
  return u;
}

}  // namespace base
