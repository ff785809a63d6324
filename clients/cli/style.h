#pragma once
// Colours and text styles on standard output, as terminal escape sequences, and names made safe
// to show on a terminal.
//
// Colours are on when standard output is a terminal, unless NO_COLOR is set (to anything) or
// CLICOLOR is "0"; CLICOLOR_FORCE (not "0") turns them on for a pipe too. Off, the same texts
// are printed without escapes.
#include <string>
#include <string_view>

namespace kestrelle {

enum class Style { kHeading, kPath, kDocument, kUnderline, kWarning, kCount };

struct ColorChoice {
  bool colors = false;
};

// Reads the environment and standard output once.
ColorChoice stdout_color_choice();

// `text` wrapped in the style's escape sequence and a reset, or `text` as it is.
std::string styled(std::string_view text, Style style, ColorChoice choice);

// Control characters (C0 but tab, DEL, C1) and the bidirectional embedding, override and isolate
// characters, which would let a name rewrite what the terminal shows, written as "\u{1b}"; the
// rest as it is. Bytes that are not UTF-8 become U+FFFD.
std::string terminal_safe(std::string_view text);

}  // namespace kestrelle
