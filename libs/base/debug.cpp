/*
 * Holds the non-template parts of the diagnostic forms: indenting nested pretty output, escaping
 * quoted text, and turning numbers into text. Quoted text is escaped into one string first and
 * reaches the sink in a single write. A false from the sink is handed back to the caller.
 */
#include "base/debug.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>

namespace base {

// Splits the text after each newline and indents a line only once something is written on it. The
// flag outlives the call, so a line built from several writes is indented once, and a trailing
// newline leaves no stray spaces.
bool PadSink::write(std::string_view s) {
  while (!s.empty()) {
    auto nl = s.find('\n');
    auto piece = nl == std::string_view::npos ? s : s.substr(0, nl + 1);
    if (on_newline_ && !inner_->write("    ")) return false;
    on_newline_ = piece.back() == '\n';
    if (!inner_->write(piece)) return false;
    s.remove_prefix(piece.size());
  }
  return true;
}

namespace {

// One classification for every form: control, format, surrogate, private-use and unassigned
// code points, line and paragraph separators, and every space but U+0020 are not printable.
bool is_printable(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == ' ';
    default:
      return true;
  }
}

}  // namespace

void escape_debug_text(std::string_view s, std::string& out) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      // One ill-formed sequence can span several bytes; each gets its own escape.
      for (std::int32_t k = start; k < i; ++k) fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", p[k]);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    // Combining marks such as U+0301 are escaped because they would merge with the character
    // before them.
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(s.substr(start, i - start));
    }
  }
}

bool Formatter::write_quoted(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  escape_debug_text(utf8, out);
  out.push_back('"');
  return write(out);
}

namespace detail {

bool write_signed(Formatter& f, long long v) { return f.write(fmt::format("{}", v)); }
bool write_unsigned(Formatter& f, unsigned long long v) { return f.write(fmt::format("{}", v)); }

bool write_float(Formatter& f, double v, bool single) {
  if (std::isnan(v)) return f.write("NaN");
  if (std::isinf(v)) return f.write(v < 0 ? "-inf" : "inf");
  // Shortest text that reads back to the same value, always with a point or an exponent.
  std::string s = single ? fmt::format("{}", static_cast<float>(v)) : fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  // Drops the plus sign, so 1e+20 becomes 1e20; negative exponents stay as they are.
  if (auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  return f.write(s);
}

}  // namespace detail

}  // namespace base
