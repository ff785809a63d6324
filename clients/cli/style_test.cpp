/*
 * Compares styled and cleaned text with literal bytes, so a changed style code or character range
 * fails here.
 */
#include "cli/style.h"

#include <gtest/gtest.h>

namespace kestrelle {
namespace {

TEST(Style, EscapesOnlyWithColoursOn) {
  EXPECT_EQ(styled("Files", Style::kHeading, {true}), "\x1b[1;4mFiles\x1b[0m");
  EXPECT_EQ(styled("/a.md", Style::kDocument, {true}), "\x1b[1;34m/a.md\x1b[0m");
  EXPECT_EQ(styled("/a.md", Style::kPath, {false}), "/a.md");
}

TEST(Style, TerminalSafeDefusesControlAndBidiCharacters) {
  // Literals are split where a hex escape meets a hex digit: "\x9B2J" would read the 2 as part of
  // the escape. The first row shows that a tab and a two-byte letter pass unchanged.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain caf\xC3\xA9\ttab", "plain caf\xC3\xA9\ttab"},
      {"red\x1b[31m", "red\\u{1b}[31m"},
      {"bell\x07", "bell\\u{7}"},
      {"\xC2\x9B" "2J", "\\u{9b}2J"},                        // C1 control sequence introducer
      {"evil\xE2\x80\xAEgpj.md", "evil\\u{202e}gpj.md"},    // right-to-left override
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u{2066}x\\u{2069}"},  // isolates
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrelle
