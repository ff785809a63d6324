/*
 * Checks the search helpers: splitting a path, marking query matches and pairing a path with its
 * file. Fixed cases pin the edge results. The one-pass matcher is also compared with a plain,
 * slower form of the same rule on random texts, so a change that alters a range, the order of
 * ranges or a found flag in those texts is noticed.
 */
#include "ks/service/paths_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace ks::service {
namespace {

TEST(SplitSearchPath, FolderPartAndLastComponent) {
  // "///" loses all its slashes and gives the same two empty parts as "". "/a" keeps "/" as its
  // folder because its only slash is at offset 0.
  const struct {
    const char* path;
    const char* folder;
    const char* last;
  } cases[] = {{"/a/b/", "/a", "b"}, {"/a", "/", "a"},   {"a", "", "a"},
               {"///", "", ""},      {"/a/b/c.md", "/a/b", "c.md"}, {"", "", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(split_search_path(c.path), (std::pair<std::string, std::string>{c.folder,
                                                                                       c.last}))
        << c.path;
}

TEST(SearchMatchs, WholeQueryFirstThenWordsOutsideIt) {
  std::vector<bool> found(2, false);
  // The phrase covers 0 to 9. "red" at 0 and "apple" at 4 begin inside it and are dropped, while
  // "red" at 10 is kept. Both flags are still set, since they tell that a word occurs and not that
  // it was kept.
  auto r = find_query_matches("red apple red", "red apple", {"red", "apple"}, found);
  EXPECT_EQ(r, (std::vector<SearchMatch>{{0, 9, true}, {10, 13, false}}));
  EXPECT_EQ(found, (std::vector<bool>{true, true}));

  std::vector<bool> none(2, false);
  EXPECT_TRUE(find_query_matches("green", "red apple", {"red", "apple"}, none).empty());
  EXPECT_EQ(none, (std::vector<bool>{false, false}));

  // The search resumes at the end of each hit, so "aa" is found at 0 and 2 but not at 1. The end
  // is exclusive, so the range 0 to 2 does not cover the hit at 2.
  std::vector<bool> one(1, false);
  EXPECT_EQ(find_query_matches("aaaa", "x", {"aa"}, one),
            (std::vector<SearchMatch>{{0, 2, false}, {2, 4, false}}));
}

// The rule as written: a word's occurrence is kept unless it begins inside any range kept before
// it, the whole query's and earlier words' alike. Ranges may overlap (a word kept just before a
// whole-query range runs into it), so a later word can begin inside either of two ranges.
std::vector<SearchMatch> matches_by_the_rule(std::string_view text, std::string_view query,
                                             const std::vector<std::string>& words,
                                             std::vector<bool>& found) {
  // Serves as the result and as the set of ranges tested against, so the order of insertion is
  // part of what is compared.
  std::vector<SearchMatch> out;
  auto each = [&](std::string_view needle, auto&& f) {
    if (needle.empty()) return;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size()))
      f(at);
  };
  each(query, [&](std::size_t at) { out.push_back({at, at + query.size(), true}); });
  for (std::size_t w = 0; w < words.size(); ++w) {
    each(words[w], [&](std::size_t at) {
      // Set before the range test, and without a bounds check: the caller must pass a flag for
      // each word.
      found[w] = true;
      if (std::none_of(out.begin(), out.end(),
                       [&](const SearchMatch& r) { return r.start <= at && at < r.end; }))
        out.push_back({at, at + words[w].size(), false});
    });
  }
  return out;
}

TEST(SearchMatchs, SameMatchesAsTheRuleOnRandomTexts) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  // Two distinct letters and words of at most three make repeats and overlaps frequent.
  const std::string letters = "aab";
  auto random_text = [&](std::size_t max) {
    std::string t(rng() % (max + 1), 'a');
    for (char& c : t) c = letters[rng() % letters.size()];
    return t;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> words;
    const std::size_t n = 1 + rng() % 3;
    for (std::size_t i = 0; i < n; ++i) words.push_back(random_text(3));
    // random_text may return an empty string. If all words go, the query is empty too and no match
    // is expected.
    std::erase(words, "");
    std::string query;
    for (const auto& w : words) query += (query.empty() ? "" : " ") + w;
    std::string text = random_text(40);
    // The random text holds no spaces, so a query of several words could not occur in it without
    // being inserted.
    if (rng() % 3 == 0) text.insert(rng() % (text.size() + 1), query);  // the phrase, too
    std::vector<bool> want_found(words.size(), false), got_found(words.size(), false);
    const auto want = matches_by_the_rule(text, query, words, want_found);
    EXPECT_EQ(find_query_matches(text, query, words, got_found), want)
        << "text '" << text << "' query '" << query << "'";
    EXPECT_EQ(got_found, want_found);
  }
  // A word kept just before the phrase runs into it.
  std::vector<bool> f(2, false);
  // The phrase covers 2 to 6. "aaa" begins at 0, before it, and is kept although the two overlap.
  // "b" at 3 lies past the end of "aaa" but inside the phrase, as does "b" at 5, so both are
  // dropped.
  EXPECT_EQ(find_query_matches("aaab b", "ab b", {"aaa", "b"}, f),
            (std::vector<SearchMatch>{{2, 6, true}, {0, 3, false}}));
}

TEST(SearchResultForPath, PresentIdsOnly) {
  tree::IdMap<tree::File> files;
  const auto id = base::Uuid::new_v4();
  files[id].name = "a.md";
  auto hit = search_result_for_path(files, id, "/x/a.md");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first.name, "a.md");
  EXPECT_EQ(hit->second, "/x/a.md");
  // A path alone is not enough: an id that is not in the map gives no result.
  EXPECT_EQ(search_result_for_path(files, base::Uuid::new_v4(), "/b"), std::nullopt);
}

}  // namespace
}  // namespace ks::service
