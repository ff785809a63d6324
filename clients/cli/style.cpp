/*
 * Decides whether output is coloured, wraps text in escape sequences, and spells out characters
 * that could disturb a terminal. The styling step does not clean its text, so an outside name must
 * be cleaned first and styled second; the other way round, the style's own ESC bytes would be
 * spelled out too.
 */
#include "cli/style.h"

#include <unistd.h>

#include <fmt/format.h>
#include <cstdlib>

#include "base/utf8.h"

namespace kestrelle {

namespace {

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

std::string_view style_code(Style s) {
  switch (s) {
    case Style::kHeading:
      return "1;4";
    case Style::kPath:
      return "32";
    case Style::kDocument:
      return "1;34";
    case Style::kUnderline:
      return "4";
    case Style::kWarning:
      return "33";
    case Style::kCount:
      return "34";
  }
  return "0";
}

bool unsafe_on_terminal(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

ColorChoice stdout_color_choice() {
  // Comes first, so it wins even over CLICOLOR_FORCE; an empty value counts as set.
  if (std::getenv("NO_COLOR") != nullptr) return {false};
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force != nullptr && std::string_view(force) != "0") return {true};
  if (env_is("CLICOLOR", "0")) return {false};
  return {::isatty(STDOUT_FILENO) == 1};
}

std::string styled(std::string_view text, Style style, ColorChoice choice) {
  if (!choice.colors) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", style_code(style), text);
}

std::string terminal_safe(std::string_view text) {
  const std::string valid = base::is_utf8(text) ? std::string(text) : base::utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    const auto b = static_cast<unsigned char>(valid[i]);
    // The lead byte gives the length, which holds only because the text is valid UTF-8 by now. For
    // C2 9B, n is 2, the lead leaves C2 & 1F = 2, and (2 << 6) | 1B = 9B, a C1 control.
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (valid[i + k] & 0x3F);
    if (unsafe_on_terminal(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(valid, i, n);
    }
    i += n;
  }
  return out;
}

}  // namespace kestrelle
