#include "ks/search/score.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ks/search/chars.h"
#include "ks/search/pattern.h"

namespace ks::search {
namespace {

const MatcherConfig kScoreConfig{};

std::optional<int> score_of(std::string_view pattern, std::string_view text) {
  return Pattern::parse(pattern, kScoreConfig, CaseMatching::kSmart, Normalization::kSmart)
      .score(kScoreConfig, make_haystack(text));
}
std::vector<std::uint32_t> positions_of(std::string_view pattern, std::string_view text) {
  return Pattern::parse(pattern, kScoreConfig, CaseMatching::kSmart, Normalization::kSmart)
      .positions(kScoreConfig, make_haystack(text));
}

TEST(FuzzyScore, ExactValuesOfTheBonusRules) {
  // Hand-computed: a match is 16; the first character's bonus counts twice; a run carries the
  // bonus of its first character (at least 4); a gap costs 3, then 1 a character.
  const struct {
    const char* pattern;
    const char* text;
    int score;
  } cases[] = {
      {"abc", "abc", (16 + 2 * 10) + (16 + 10) + (16 + 10)},  // start counts as after white space
      {"b", "a/b", 16 + 2 * 9},                               // after a delimiter
      {"b", "a-b", 16 + 2 * 8},                               // after another non-word character
      {"b", "aB", 16 + 2 * 7},                                // camelCase hump (case folded)
      {"1", "a1", 16 + 2 * 7},                                // a digit after a letter
      {"ac", "abc", (16 + 20) - 3 + 16},                      // one gap
      {"ad", "abcd", (16 + 20) - 3 - 1 + 16},                 // a longer gap
      {"b", "ab", 16},                                        // mid-word: no bonus
      {"'bc", "abc", 16 + 16 + 4},                            // an exact run, mid-word
      {"^ab$", "ab", (16 + 10) * 2 + 10},                     // the whole text
  };
  for (const auto& c : cases) EXPECT_EQ(score_of(c.pattern, c.text), c.score) << c.pattern;
}

TEST(FuzzyScore, PreferredPlacementsAndOrder) {
  // For each pattern the first text must score above the second.
  const struct {
    const char* pattern;
    const char* better;
    const char* worse;
  } cases[] = {
      {"ab", "ab", "a_b"},                       // consecutive over a gap
      {"fb", "foo_bar", "foobar"},               // a word start over mid-word
      {"fb", "fooBar", "foobar"},                // camelCase
      {"nts", "/notes/ts", "/nxtxs"},            // boundaries after delimiters
      {"todo", "/work/todo.md", "/t/o/d/o.md"},  // one run over four boundaries
      {"meet", "/meeting notes.md", "/some/metre.md"},
  };
  for (const auto& c : cases) {
    auto b = score_of(c.pattern, c.better);
    auto w = score_of(c.pattern, c.worse);
    ASSERT_TRUE(b && w) << c.pattern;
    EXPECT_GT(*b, *w) << c.pattern << ": " << c.better << " vs " << c.worse;
  }
}

TEST(FuzzyScore, BestPlacementFoundOverTheGreedyOne) {
  // The first "a" and "b" are mid-word; the later "a/b" pair starts words.
  EXPECT_EQ(positions_of("ab", "xaxb/a/b"), (std::vector<std::uint32_t>{5, 7}));
  // The run "bar" beats scattered letters that come earlier.
  EXPECT_EQ(positions_of("bar", "b_a_r_bar"), (std::vector<std::uint32_t>{6, 7, 8}));
}

TEST(FuzzyScore, RandomTextsPositionsAreValidAndNeverWorseThanARun) {
  std::mt19937 rng(29);
  const std::string alphabet = "abAB/_ .1";
  for (int round = 0; round < 3000; ++round) {
    std::string text, pattern;
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    const int m = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < m; ++i) pattern += "ab1"[rng() % 3];
    const Needle needle =
        make_needle(std::u32string(pattern.begin(), pattern.end()), kScoreConfig, true, true);
    const Haystack h = make_haystack(text);
    auto hit = fuzzy_match(kScoreConfig, h, needle, true);
    // Is the needle a (case-folded) subsequence at all?
    std::size_t k = 0;
    for (char c : text)
      if (k < pattern.size() && std::tolower(static_cast<unsigned char>(c)) == pattern[k]) ++k;
    ASSERT_EQ(hit.has_value(), k == pattern.size()) << pattern << " in " << text;
    if (!hit) continue;
    ASSERT_EQ(hit->positions.size(), pattern.size()) << pattern << " in " << text;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(hit->positions[i - 1], hit->positions[i]);
      }
      EXPECT_EQ(std::tolower(static_cast<unsigned char>(text[hit->positions[i]])), pattern[i]);
    }
    // A contiguous occurrence is one of the placements the search weighs.
    auto scan = exact_match(kScoreConfig, h, needle, ExactKind::kSubstring, false);
    if (scan) {
      EXPECT_GE(hit->score, scan->score) << pattern << " in " << text;
    }
  }
}

TEST(FuzzyText, PositionsCountGraphemeClustersOfMultibyteAndCombiningText) {
  // "Café" with a composed é, "naïve" with i and a combining diaeresis: one character each.
  const std::string composed = "/Caf\xC3\xA9/na\xC3\xAFve.md";
  const std::string decomposed = "/Cafe\xCC\x81/nai\xCC\x88ve.md";
  for (const auto& path : {composed, decomposed}) {
    EXPECT_EQ(make_haystack(path).size(), 14u);
    EXPECT_EQ(positions_of("cn", path), (std::vector<std::uint32_t>{1, 6})) << path;
    // A plain letter matches its accented forms.
    EXPECT_EQ(positions_of("ei", path), (std::vector<std::uint32_t>{4, 8})) << path;
    EXPECT_EQ(positions_of("md", path), (std::vector<std::uint32_t>{12, 13})) << path;
    // A pattern written with the accent asks for the accent, typed composed or not.
    EXPECT_EQ(positions_of("\xC3\xA9", path), (std::vector<std::uint32_t>{4})) << path;
    EXPECT_EQ(positions_of("e\xCC\x81", path), (std::vector<std::uint32_t>{4})) << path;
  }
  EXPECT_FALSE(score_of("\xC3\xA9", "/Cafe/naive.md"));
  EXPECT_TRUE(score_of("e", "/Cafe/naive.md"));
  // Emoji and other clusters of several code points are one character each.
  EXPECT_EQ(positions_of("x", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB x"),
            (std::vector<std::uint32_t>{2}));
  // "\r\n" is one character in plain ASCII text too.
  EXPECT_EQ(make_haystack("a\r\nb").size(), 3u);
  EXPECT_EQ(positions_of("b", "a\r\nb"), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(grapheme_starts("a\r\nb"), (std::vector<std::size_t>{0, 1, 3, 4}));
  // Bytes that are not UTF-8 do not stop the matching.
  EXPECT_EQ(positions_of("ab",
                         "\xFF"
                         "ab"),
            (std::vector<std::uint32_t>{1, 2}));
}

TEST(FuzzyText, SmartCasePerAtom) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"readme", "README.md", true},  // lower case matches either case
      {"readme", "readme.md", true},
      {"Readme", "readme.md", false},  // an upper-case letter makes the atom case-sensitive
      {"Readme", "Readme.md", true},
      {"Read md", "Readme.MD", true},  // ... that atom only
      {"Read MD", "Readme.md", false},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},  // "Été" is case-sensitive too
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},   // "été" matches "ÉTÉ"
  };
  for (const auto& c : cases)
    EXPECT_EQ(score_of(c.pattern, c.text).has_value(), c.matches) << c.pattern << " in " << c.text;
}

TEST(PatternSyntax, MarkersEscapesAndAtoms) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"abc", "a_b_c", true},    {"'abc", "a_b_c", false}, {"'abc", "xabcx", true},
      {"^ab", "abx", true},      {"^ab", "xab", false},    {"md$", "a.md", true},
      {"md$", "a.mdx", false},   {"^ab$", "ab", true},     {"^ab$", "abc", false},
      {"!foo", "bar", true},     {"!foo", "xfoox", false}, {"!^foo", "xfoo", true},
      {"!^foo", "foox", false},  {"!md$", "a.txt", true},  {"!md$", "a.md", false},
      {"a b", "b a", true},      {"a c", "ab", false},     {"a\\ b", "a b", true},
      {"a\\ b", "ab", false},    {"\\!x", "!x", true},     {"\\^x", "a^x", true},
      {"\\'x", "a'x", true},     {"x\\$", "x$y", true},    {"^", "anything", true},
      {"   ", "anything", true}, {"'", "", true},          {"a", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(score_of(c.pattern, c.text).has_value(), c.matches)
        << "'" << c.pattern << "' on '" << c.text << "'";
}

TEST(PatternSyntax, NarrowingIsOnlyClaimedWhereItHolds) {
  const struct {
    const char* older;
    const char* newer;
    bool narrows;
  } cases[] = {
      {"", "a", true},        {"no", "not", true},    {"no", "no tes", true},
      {"'ab", "'abc", true},  {"^ab", "^abc", true},  {"no", "noT", true},
      {"no", "no !x", true},  {"a b", "a bc", true},  {"no", "no", true},
      {"!fo", "!foo", false},  // a longer excluded text excludes less
      {"md", "md$", false},   {"md$", "md$x", false}, {"ab\\", "ab\\ c", false},
      {"a b", "ax b", false}, {"noT", "noTe", true},  {"ab", "'ab", false},
  };
  for (const auto& c : cases) {
    const auto o =
        Pattern::parse(c.older, kScoreConfig, CaseMatching::kSmart, Normalization::kSmart);
    const auto n =
        Pattern::parse(c.newer, kScoreConfig, CaseMatching::kSmart, Normalization::kSmart);
    EXPECT_EQ(n.narrows(o), c.narrows) << "'" << c.older << "' -> '" << c.newer << "'";
  }
}

}  // namespace
}  // namespace ks::search
