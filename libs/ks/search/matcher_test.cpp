/*
 * Checks the matcher's rankings against a plain single-threaded scoring of the same texts, and
 * checks how many texts each search looked at. Most tests add texts, call reparse() and then
 * settle(), which ticks until the ranking is published; only then are matched() and
 * last_examined() compared. The cases cover different worker counts, growing patterns, patterns
 * that widen the matches, replaced patterns and ticks with no time.
 */
#include "ks/search/matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace ks::search {
namespace {

// The fixed seed gives the same texts on every run. Only 30 different one-level texts exist, so
// lists of thousands contain duplicates, and their ties must fall back to the order added.
std::vector<std::string> sample_texts(std::size_t n) {
  std::mt19937 rng(7);
  const char* words[] = {"notes",   "Meeting",  "todo",  "archive", "2024",
                         "recipes", "Projects", "draft", "ideas",   "journal",
                         "café",    "naïve",    "x",     "fooBar",  "misc"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string t;
    const int depth = 1 + static_cast<int>(rng() % 4);
    for (int d = 0; d < depth; ++d) t += "/" + std::string(words[rng() % std::size(words)]);
    t += rng() % 3 ? ".md" : "/";
    out.push_back(t);
  }
  return out;
}

// The ranking by brute force: every text scored on this thread, sorted by the documented order.
std::vector<std::uint32_t> brute_ranking(const std::vector<std::string>& texts,
                                         std::string_view pattern) {
  const MatcherConfig config;
  const auto p = Pattern::parse(pattern, config, CaseMatching::kSmart, Normalization::kSmart);
  std::vector<std::tuple<int, std::uint32_t, std::uint32_t>> scored;
  for (std::uint32_t i = 0; i < texts.size(); ++i) {
    const auto h = make_haystack(texts[i]);
    // The negated score lets an ascending sort put the best first. The full size can stand for the
    // trimmed length because every sample starts with "/" and ends in ".md" or "/", so there is no
    // white space to trim.
    if (auto s = p.score(config, h)) scored.emplace_back(-*s, h.size(), i);
  }
  std::sort(scored.begin(), scored.end());
  std::vector<std::uint32_t> out;
  for (const auto& s : scored) out.push_back(std::get<2>(s));
  return out;
}

void settle(Matcher& m) {
  while (m.tick(10).running) {
  }
}

TEST(Matcher, RankingIsTheSameOnAnyNumberOfWorkers) {
  const auto texts = sample_texts(3000);  // several units of work
  // 3000 texts make six chunks, so the merge of sorted parts is exercised with an uneven number of
  // runs on the way: six, three, two, one.
  for (std::size_t threads : {1u, 3u}) {
    Matcher m(MatcherConfig{}, threads);
    for (const auto& t : texts) m.add(t);
    for (const char* pattern : {"nts", "meet 2024", "'todo md$", "!archive ideas", "ê"}) {
      m.reparse(pattern, CaseMatching::kSmart, Normalization::kSmart, false);
      settle(m);
      EXPECT_EQ(m.matched(), brute_ranking(texts, pattern)) << pattern << " on " << threads;
    }
  }
}

TEST(Matcher, TypingOneCharacterAtATimeExaminesOnlyThePreviousMatches) {
  const auto texts = sample_texts(2000);
  Matcher m(MatcherConfig{}, 2);
  for (const auto& t : texts) m.add(t);
  const std::string typed = "projects dra";
  std::string pattern;
  // The first append has no finished ranking to build on, so it must examine every text.
  std::size_t previous = texts.size();
  for (char c : typed) {
    pattern += c;
    m.reparse(pattern, CaseMatching::kSmart, Normalization::kSmart, true);
    settle(m);
    EXPECT_EQ(m.matched(), brute_ranking(texts, pattern)) << pattern;
    EXPECT_EQ(m.last_examined(), previous) << pattern;
    previous = m.matched().size();
  }
  // Without some texts dropping out, the counts above would also match a matcher that rescans
  // everything.
  EXPECT_LT(previous, texts.size());
}

TEST(Matcher, AnExtensionThatWidensTheMatchesLooksAtEverything) {
  const std::vector<std::string> texts = {"/fo.md", "/foo.md", "/fox.md"};
  Matcher m(MatcherConfig{}, 1);
  for (const auto& t : texts) m.add(t);
  m.reparse("!fo", CaseMatching::kSmart, Normalization::kSmart, false);
  settle(m);
  // All three texts contain "fo". With no matches left, wrongly reusing them as candidates for the
  // next pattern would find nothing.
  EXPECT_TRUE(m.matched().empty());
  // Excluding "foo" excludes less than excluding "fo": the first and third come back.
  m.reparse("!foo", CaseMatching::kSmart, Normalization::kSmart, true);
  settle(m);
  EXPECT_EQ(m.matched(), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(m.last_examined(), 3u);
}

TEST(Matcher, EmptyPatternAddedItemsAndInterruptedPatterns) {
  Matcher m(MatcherConfig{}, 2);
  // With no items, this publishes an empty ranking that counts as complete until the adds below
  // clear that mark.
  m.reparse("", CaseMatching::kSmart, Normalization::kSmart, false);
  settle(m);
  EXPECT_TRUE(m.matched().empty());
  for (const char* t : {"/b.md", "/a.md", "/ab.md"}) m.add(t);
  // An append after new items must still see them.
  m.reparse("a", CaseMatching::kSmart, Normalization::kSmart, true);
  settle(m);
  // "/a.md" and "/ab.md" hold an "a"; "/b.md" does not.
  EXPECT_EQ(m.matched().size(), 2u);
  m.reparse("", CaseMatching::kSmart, Normalization::kSmart, false);
  settle(m);
  EXPECT_EQ(m.matched(), (std::vector<std::uint32_t>{0, 1, 2}));  // in the order added
  // A pattern replaced before it finished: only the last one counts.
  m.reparse("b", CaseMatching::kSmart, Normalization::kSmart, false);
  m.reparse("ab", CaseMatching::kSmart, Normalization::kSmart, false);
  settle(m);
  EXPECT_EQ(m.matched(), (std::vector<std::uint32_t>{2}));
  // Positions count from the leading slash at 0, so "a" is 1 and "b" is 2.
  EXPECT_EQ(m.positions(2), (std::vector<std::uint32_t>{1, 2}));
  // Only items 0 to 2 exist; an index past the end gives an empty list.
  EXPECT_TRUE(m.positions(7).empty());
}

TEST(Matcher, TicksWithoutTimeStillEndWithTheFullRanking) {
  Matcher m(MatcherConfig{}, 1);
  const auto texts = sample_texts(1500);
  for (const auto& t : texts) m.add(t);
  // 1500 texts make three chunks. A tick of zero still takes one if any is unclaimed; later ticks
  // may report running until the worker hands in its own.
  m.reparse("journal", CaseMatching::kSmart, Normalization::kSmart, false);
  // However short the ticks, they end with the full ranking.
  while (m.tick(0).running) {
  }
  EXPECT_EQ(m.matched(), brute_ranking(texts, "journal"));
}

}  // namespace
}  // namespace ks::search
