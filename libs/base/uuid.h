#pragma once
// 128-bit identifiers of files, clients and accounts: random (version 4) generation and the text
// forms that the wire, the database and the user see.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/debug.h"

namespace base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 16 fresh bytes from the kernel with the version (4) and variant (RFC 4122) bits set.
  static Uuid new_v4();
  static Uuid from_bytes(const std::array<std::uint8_t, 16>& b) { return Uuid{b}; }
  // Exactly 16 bytes; anything else is the nil id's caller's bug, so it is checked by the
  // caller (see the fixed-width reader). Shorter input is zero-padded, longer is cut.
  static Uuid from_span(std::span<const std::uint8_t> b);

  // Lower-case, hyphenated, 36 characters.
  std::string to_string() const;
  // Lower-case, 32 hex digits without hyphens.
  std::string to_simple_string() const;

  // Accepts the simple (32 digits), hyphenated (36), braced ({...}, 38) and URN
  // ("urn:uuid:" + hyphenated, 45) forms, digits in either case. The error is the detail that
  // goes into "UUID parsing failed: {}".
  static std::expected<Uuid, std::string> parse(std::string_view text);

  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;
  bool operator==(const Uuid&) const = default;

  // Hyphenated, without quotes.
  bool debug_fmt(Formatter& f) const { return f.write(to_string()); }
};

}  // namespace base

template <>
struct std::hash<base::Uuid> {
  std::size_t operator()(const base::Uuid& u) const noexcept {
    // The bytes are random; the first eight are as good a hash as any mixing of all sixteen.
    std::uint64_t h = 0;
    for (int i = 7; i >= 0; --i) h = (h << 8) | u.bytes[static_cast<std::size_t>(i)];
    return static_cast<std::size_t>(h);
  }
};
