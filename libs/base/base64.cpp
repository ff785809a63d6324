/*
 * Converts between bytes and base64 text in either alphabet, with or without padding. Encoding
 * indexes an alphabet string, and decoding indexes a 256-entry reverse table built from the same
 * string at compile time. The decoder first finds where the symbols end, then checks their count
 * and the padding, and only then produces bytes, so its conversion loops can use table entries
 * without testing for -1. The first check that fails decides the error.
 */
#include "base/base64.h"

#include <array>

#include <fmt/format.h>

namespace base {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// Inverts an alphabet: the entry at a symbol's byte value is its position, and -1 marks a byte
// outside the alphabet. For kStandard, 'B' (66) maps to 1 and '=' to -1, which is how the decoder
// notices padding.
constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

std::string_view alphabet_of(Base64Options o) {
  return o.alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
}
const Table& table_of(Base64Options o) {
  return o.alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;
}

std::string invalid_symbol(unsigned char c, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", c, offset);
}

}  // namespace

std::string base64_encode(ByteView data, Base64Options opts) {
  const auto abc = alphabet_of(opts);
  std::string out;
  // Rounds up to whole groups of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form a 24-bit number, first byte highest, cut into four 6-bit indexes: "foo" is
    // 0x666F6F, giving 25, 38, 61, 47 and so "Zm9v".
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out.push_back(abc[v >> 18 & 63]);
    out.push_back(abc[v >> 12 & 63]);
    out.push_back(abc[v >> 6 & 63]);
    out.push_back(abc[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // The byte fills the first symbol and the top two bits of the second. The other four bits stay
    // zero, as the decoder's check of the last symbol demands.
    const std::uint32_t v = data[i] << 16;
    out.push_back(abc[v >> 18 & 63]);
    out.push_back(abc[v >> 12 & 63]);
    if (opts.padding) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out.push_back(abc[v >> 18 & 63]);
    out.push_back(abc[v >> 12 & 63]);
    out.push_back(abc[v >> 6 & 63]);
    if (opts.padding) out.push_back('=');
  }
  return out;
}

std::expected<Bytes, std::string> base64_decode(std::string_view text, Base64Options opts) {
  const Table& table = table_of(opts);

  // Symbols run up to the first "="; only "=" may follow it.
  std::size_t symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (table[c] >= 0) continue;
    if (c != '=') return std::unexpected(invalid_symbol(c, i));
    symbols = i;
    for (std::size_t k = i + 1; k < text.size(); ++k) {
      const auto d = static_cast<unsigned char>(text[k]);
      // A symbol after padding makes the padding itself the stray byte.
      if (d != '=')
        return std::unexpected(invalid_symbol(table[d] >= 0 ? '=' : d, table[d] >= 0 ? i : k));
    }
    break;
  }
  const std::size_t pads = text.size() - symbols;

  // A single leftover symbol holds six bits, too few for a byte. This comes before the padding
  // check, so "Z===" reports length 1.
  if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
  // The outer % 4 turns 4 into 0 when the symbols fill whole groups: 4 symbols want no "=", 6 want
  // two, 7 want one.
  const std::size_t want_pads = opts.padding ? (4 - symbols % 4) % 4 : 0;
  if (pads != want_pads) return std::unexpected(std::string("Invalid padding"));

  Bytes out;
  out.reserve(symbols / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const std::uint32_t v =
        static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]) << 18 |
        static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i + 1])]) << 12 |
        static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i + 2])]) << 6 |
        static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i + 3])]);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  // Can only be 0, 2 or 3 here, because a remainder of 1 was refused above.
  const std::size_t rest = symbols - i;
  if (rest >= 2) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < rest; ++k) {
      // Shifts of 18, 12 and 6 put the symbols where a full group has them. "Zh" gives 25 << 18 |
      // 33 << 12 = 0x661000, whose spare part 0x1000 is not zero, so it is refused.
      v |= static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i + k])])
           << (18 - 6 * k);
    }
    // Two symbols carry one byte and four spare bits, three carry two bytes and two spare bits;
    // canonical text has those bits zero.
    const std::uint32_t spare = rest == 2 ? (v & 0x00FFFF) : (v & 0x0000FF);
    if (spare != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<unsigned char>(text[symbols - 1]),
                                         symbols - 1));
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (rest == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace base
