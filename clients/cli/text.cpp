#include "cli/text.h"

#include <cstdint>

namespace kestrelle {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the (well-formed) sequence of `n` bytes at `p`.
char32_t decode(const unsigned char* p, std::size_t n) {
  if (n == 1) return p[0];
  char32_t c = p[0] & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

std::size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

bool continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Whether the `n` bytes at `p` are one well-formed character of the White_Space set. Overlong
// forms (C0 A0 for a space) are not characters at all.
bool white_space_at(const char* at, std::size_t n) {
  auto p = reinterpret_cast<const unsigned char*>(at);
  if (lead_length(p[0]) != n) return false;
  for (std::size_t i = 1; i < n; ++i)
    if (!continuation(p[i])) return false;
  char32_t c = decode(p, n);
  bool minimal = n == 1 || (n == 2 && c >= 0x80) || (n == 3 && c >= 0x800) || n == 4;
  return minimal && is_white_space(c);
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = lead_length(static_cast<unsigned char>(text[0]));
    if (n == 0 || n > text.size() || !white_space_at(text.data(), n)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the lead byte of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           continuation(static_cast<unsigned char>(text[start])))
      --start;
    std::size_t n = text.size() - start;
    if (!white_space_at(text.data() + start, n)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace kestrelle
