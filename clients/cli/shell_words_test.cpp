/*
 * Checks both directions of the quoting against tables of literal words: what each reader makes of
 * a typed word, and what bash must be given for a name in each quote state. No shell is run; the
 * expected strings stand in the tables.
 */
#include "cli/shell_words.h"

#include <gtest/gtest.h>

namespace kestrelle {
namespace {

TEST(ShellWords, WordsAsTypedReadAsTheNamesTheyStandFor) {
  struct Case {
    std::string raw;
    std::string posix;
    std::string fish;
    char open;  // the same for both
  };
  // The words carry C++ escapes on top of the shell's. The one for 'it'\''s is a closed run, an
  // escaped quote and a second run left open, hence the text it's with a single quote open.
  const std::vector<Case> cases = {
      {"/notes/plain", "/notes/plain", "/notes/plain", 0},
      {"/a\\ b/c", "/a b/c", "/a b/c", 0},
      {"\"/a b", "/a b", "/a b", '"'},
      {"'/a b", "/a b", "/a b", '\''},
      {"/x/'a b'/c", "/x/a b/c", "/x/a b/c", 0},
      {"\"it's \\$5\"", "it's $5", "it's $5", 0},
      {"'it'\\''s", "it's", "it's", '\''},
      {"\"a\\b", "a\\b", "a\\b", '"'},
      {"$'a\\tb'", "a\tb", "$a\\tb", 0},
  };
  for (const auto& c : cases) {
    const ShellWord p = unquote_posix_word(c.raw);
    EXPECT_EQ(p.text, c.posix) << c.raw;
    EXPECT_EQ(p.open_quote, c.open) << c.raw;
    if (c.raw.starts_with("$'")) continue;  // fish has no $'...'
    const ShellWord f = unquote_fish_word(c.raw);
    EXPECT_EQ(f.text, c.fish) << c.raw;
    EXPECT_EQ(f.open_quote, c.open) << c.raw;
  }
  // fish reads a backslash inside single quotes only before a quote or a backslash.
  EXPECT_EQ(unquote_fish_word("'a\\'b\\\\c\\d'").text, "a'b\\c\\d");
  EXPECT_EQ(unquote_posix_word("'/x").open_at, 0u);
  // Three characters come before the quote, so it opened at index 3.
  EXPECT_EQ(unquote_posix_word("/no\"tes").open_at, 3u);
}

TEST(ShellWords, BashCandidatesReadBackAsTheName) {
  struct Case {
    std::string text;
    char open;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"\xc3\x81rea b.md", 0, "\xc3\x81rea\\ b.md"},
      {"\xc3\x81rea b.md", '"', "\xc3\x81rea b.md"},
      {"\xc3\x81rea b.md", '\'', "\xc3\x81rea b.md"},
      {"it's $5 & (x).md", 0, "it\\'s\\ \\$5\\ \\&\\ \\(x\\).md"},
      {"it's $5 & (x).md", '"', "it's \\$5 & (x).md"},
      {"it's $5 & (x).md", '\'', "it'\\''s $5 & (x).md"},
      {"wow!", '"', "wow\"\\!\""},
      {"a\nb", 0, "a$'\\x0a'b"},
      {"a\nb", '"', "a\"$'\\x0a'\"b"},
      {"dir/", 0, "dir/"},
      {"a:b=c,d", 0, "a:b=c,d"},
  };
  // The open quote is printed as a number because 0, for none, has no visible character.
  for (const auto& c : cases)
    EXPECT_EQ(quote_for_bash(c.text, c.open), c.quoted) << c.text << " in " << int(c.open);
}

}  // namespace
}  // namespace kestrelle
