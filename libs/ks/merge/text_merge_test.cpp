#include "ks/merge/text_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ks/merge/sequence_diff.h"
#include "ks/merge/text_buffer.h"
#include "ks/merge/text_diff.h"
#include "ks/merge/unicode_segs.h"

namespace ks::merge {
namespace {

TEST(TextMerge, ExamplesAsATable) {
  struct Case {
    const char* base;
    const char* local;
    const char* remote;
    const char* merged;
  };
  const Case cases[] = {
      {"same text", "same text", "same text", "same text"},
      {"hello world", "hello world", "hello there", "hello there"},
      {"hello world", "hello there", "hello world", "hello there"},
      {"", "a", "b", "ab"},
      {"", "x", "x", "xx"},
      {"a\n", "a\nb\n", "a\nc\n", "a\nb\nc\n"},
      {"a\n", "a\nb\n", "a\nb\n", "a\nb\nb\n"},
      {"hello world", "hellO world", "hello World", "hellO World"},
      {"hello world", "hallo world", "hellu world", "hallo world"},
      {"one two three", "one three", "one 2 three", "one three"},
      {"one two three", "one 2 three", "one three", "one 2 three"},
      {"one two three", "one 2 three", "one 2 three", "one 2 three"},
      {"a b", "a! b", "a? b", "a!? b"},
      {"ab cd", "abX cd", "abY cd", "abX cd"},
      // Non-overlapping edits of both sides all survive.
      {"alpha beta gamma delta", "ALPHA beta gamma delta!", "alpha beta GAMMA delta",
       "ALPHA beta GAMMA delta!"},
      {"one\ntwo\nthree\n", "zero\none\ntwo\nthree\n", "one\ntwo\nthree\nfour\n",
       "zero\none\ntwo\nthree\nfour\n"},
      // A remote deletion next to a local replacement: both take effect.
      {"a b c", "a X c", "a b", "a X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_merge(c.base, c.local, c.remote), c.merged)
        << "base '" << c.base << "' local '" << c.local << "' remote '" << c.remote << "'";
  }
}

// A long document and two sides that edit it all over: changed, added, removed, repeated and
// moved lines, CRLF lines, words repeated next to each other (where the diff must choose), and
// overlapping edits of both sides.
struct LongMergeCase {
  std::string base, local, remote;
};

LongMergeCase long_merge_case(std::uint64_t seed, std::size_t line_count) {
  static const char* const words[] = {"the",       "the",
                                      "sync",      "note",
                                      "a",         "of",
                                      "key",       "text",
                                      "and",       "\xC3\xA9t\xC3\xA9",
                                      "don't",     "1.5",
                                      "x_y",       "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",
                                      "e\xCC\x81", "--"};
  constexpr std::size_t kWords = sizeof words / sizeof words[0];
  std::mt19937_64 rng(seed);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < line_count; ++i) {
    std::string l;
    switch (rng() % 8) {
      case 0:
        l = "## Section " + std::to_string(i);
        break;
      case 1:
        break;
      default:
        for (std::size_t w = 0, n = 1 + rng() % 14; w < n; ++w) {
          if (w) l += rng() % 9 == 0 ? "  " : " ";
          l += words[rng() % kWords];
        }
        l += '.';
    }
    lines.push_back(l + (rng() % 40 == 0 ? "\r\n" : "\n"));
  }
  const auto side = [&](std::vector<std::string> v, const char* tag) {
    for (std::size_t k = 0, n = 10 + line_count / 60; k < n && !v.empty(); ++k) {
      const std::size_t at = rng() % v.size();
      switch (rng() % 6) {
        case 0:
          v[at].insert(v[at].size() - 1, std::string(" ") + tag);
          break;
        case 1:
          v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), std::string("new ") + tag + "\n");
          break;
        case 2:
          v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 3:
          v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), v[rng() % v.size()]);
          break;
        case 4:
          v[at] = v[rng() % v.size()];
          break;
        default:
          v[at].insert(0, std::string(words[rng() % kWords]) + " ");
          break;
      }
    }
    std::string s;
    for (const auto& l : v) s += l;
    return s;
  };
  LongMergeCase c;
  for (const auto& l : lines) c.base += l;
  c.local = side(lines, "LOCAL");
  c.remote = side(lines, "REMOTE");
  return c;
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// The merge of long documents gives the bytes it always gave. Which of several shortest edit
// scripts the diff takes decides where an ambiguous change lands, and two devices merging the
// same three versions must agree, whatever version of the program each runs: a faster diff must
// choose exactly as the plain one did. The figures were taken from the plain implementation.
TEST(TextMerge, LongDocumentsMergeAsTheyAlwaysDid) {
  struct Case {
    std::uint64_t seed;
    std::size_t lines;
    std::size_t merged_size;
    std::uint64_t merged_hash;
    std::uint64_t diff_hash;  // of the local side's edits
  };
  const Case cases[] = {
      {1, 300, 8768, 0x4aa14b5d55a39d28ULL, 0xb6f8fe6a29bcf97aULL},
      {1, 3000, 85541, 0xbfdf7516c1c5595eULL, 0xc8bab01e36de3935ULL},
      {2, 300, 7860, 0x8ac83ba1ff286048ULL, 0xe743999441515d17ULL},
      {2, 3000, 84964, 0xcac96a13081ba755ULL, 0x7ee6ea9c1c363fd1ULL},
      {3, 300, 8182, 0x56045e91ac21a1b7ULL, 0x6a83ea41adadf8b1ULL},
      {3, 3000, 86387, 0x5fe9baf79393435eULL, 0xf80175d948d5e1b5ULL},
  };
  for (const auto& c : cases) {
    const auto in = long_merge_case(c.seed, c.lines);
    const auto merged = text_merge(in.base, in.local, in.remote);
    EXPECT_EQ(merged.size(), c.merged_size) << "seed " << c.seed << ", " << c.lines << " lines";
    EXPECT_EQ(fnv1a(merged), c.merged_hash) << "seed " << c.seed << ", " << c.lines << " lines";
    std::string edits;
    for (const auto& e : text_diff(in.base, in.local))
      edits += std::to_string(e.start) + "," + std::to_string(e.end) + ":" + e.text + ";";
    EXPECT_EQ(fnv1a(edits), c.diff_hash) << "seed " << c.seed << ", " << c.lines << " lines";
  }
}

TEST(TextMerge, DiffEditsAreWholeWordsInClusterPositions) {
  EXPECT_EQ(text_diff("hello world", "hallo world"), (std::vector<TextEdit>{{0, 5, "hallo"}}));
  // "é" as e + combining accent is one cluster: the positions after it count it once.
  EXPECT_EQ(text_diff("caf\x65\xCC\x81 ok", "caf\x65\xCC\x81 no"),
            (std::vector<TextEdit>{{5, 7, "no"}}));
  EXPECT_TRUE(text_diff("same", "same").empty());
}

// Edits next to combining marks, ZWJ sequences, flags and CRLF never split a cluster: every
// boundary of the merged text's clusters lies where the clusters of the inputs put it.
TEST(TextMerge, EditsNeverSplitAClusterOfEitherSide) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // man ZWJ woman
  const std::string acute = "\xCC\x81";
  struct Case {
    std::string base, local, remote, merged;
  };
  const Case cases[] = {
      // A combining mark added to a letter replaces the letter's word, never half of it.
      {"cafe ok", "cafe" + acute + " ok", "cafe OK", "cafe" + acute + " OK"},
      // A ZWJ sequence extended on one side, text appended on the other.
      {family + " x", family + "\xE2\x80\x8D\xF0\x9F\x91\xA7 x", family + " x y",
       family + "\xE2\x80\x8D\xF0\x9F\x91\xA7 x y"},
      // CRLF lines: a line added on each side.
      {"a\r\nb\r\n", "a\r\nA\r\nb\r\n", "a\r\nb\r\nB\r\n", "a\r\nA\r\nb\r\nB\r\n"},
      // CR on one side becomes CR LF on the other: the pair stays whole.
      {"a\rb", "a\r\nb", "a\rc", "a\r\nc"},
  };
  for (const auto& c : cases) {
    const auto merged = text_merge(c.base, c.local, c.remote);
    EXPECT_EQ(merged, c.merged);
  }
}

// The buffer re-segments only around each edit; the result must be what segmenting the whole
// text again gives, whatever the edit joins or splits (marks, joiners, flags, CR LF).
TEST(TextMerge, BufferBoundariesMatchAFullRecount) {
  const std::vector<std::string> pieces = {"a",
                                           "b",
                                           " ",
                                           "\r",
                                           "\n",
                                           "\xCC\x81",
                                           "\xE2\x80\x8D",
                                           "\xF0\x9F\x91\xA8",
                                           "\xF0\x9F\x87\xA9",
                                           "\xF0\x9F\x87\xAA",
                                           "\xE1\x84\x80",
                                           "\xE1\x85\xA1",
                                           "\xD8\x80",
                                           "."};
  std::mt19937_64 rng(19);
  auto random_text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string base = random_text(rng() % 20);
    auto buffer = TextBuffer::from_text(base);
    std::string expect = base;
    std::vector<TextEdit> edits;
    for (int k = 0; k < 4; ++k) {
      const auto bounds = segment_bounds(expect);
      const std::size_t clusters = bounds.size() - 1;
      std::size_t s = rng() % (clusters + 1), e = rng() % (clusters + 1);
      if (s > e) std::swap(s, e);
      TextEdit edit{s, e, random_text(rng() % 4)};
      expect.replace(bounds[s], bounds[e] - bounds[s], edit.text);
      // Queue each edit against the current version so that it applies as computed.
      const std::vector<TextEdit> one{edit};
      buffer.queue(one);
      buffer.update();
      ASSERT_EQ(buffer.text(), expect);
      ASSERT_EQ(buffer.cluster_count(), segment_bounds(expect).size() - 1)
          << "round " << round << " edit " << k;
    }
  }
}

// Random scripts of edits on both sides of a random base (fixed seed): the merge ends, every
// cluster boundary of the result is a boundary of the text, and when the two sides touch
// regions far apart the result is both scripts applied.
TEST(TextMerge, RandomScriptsOnBothSides) {
  const std::vector<std::string> words = {
      "alpha", "beta", "gamma", "\xC3\xA9t\xC3\xA9", "e\xCC\x81", "\xF0\x9F\x91\x8D", "42", "3.14"};
  const std::vector<std::string> gaps = {" ", "  ", ", ", ".\n", "\r\n", "\n\n"};
  std::mt19937_64 rng(1905);
  auto random_words = [&](std::size_t n) {
    std::vector<std::string> v;
    for (std::size_t i = 0; i < n; ++i) {
      v.push_back(words[rng() % words.size()]);
      v.push_back(gaps[rng() % gaps.size()]);
    }
    return v;
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& p : v) s += p;
    return s;
  };
  // Changes of whole tokens in [from, to) of the token list.
  auto edit_region = [&](std::vector<std::string> v, std::size_t from, std::size_t to) {
    for (int k = 0, n = static_cast<int>(rng() % 3) + 1; k < n && from < to; ++k) {
      const std::size_t at = from + rng() % (to - from);
      switch (rng() % 3) {
        case 0:
          v[at] = "NEW" + std::to_string(rng() % 100);
          break;
        case 1:
          v[at] = "";
          break;
        default:
          v[at] = v[at] + "INS" + std::to_string(rng() % 100) + " ";
          break;
      }
    }
    return v;
  };
  for (int round = 0; round < 200; ++round) {
    const auto base_words = random_words(10 + rng() % 30);
    const std::size_t n = base_words.size();
    const std::string base = join(base_words);
    // Disjoint: local edits the first third, remote the last third.
    {
      const auto l = edit_region(base_words, 0, n / 3);
      const auto r = edit_region(base_words, 2 * n / 3, n);
      std::vector<std::string> both = l;
      for (std::size_t i = 2 * n / 3; i < n; ++i) both[i] = r[i];
      const auto merged = text_merge(base, join(l), join(r));
      EXPECT_EQ(merged, join(both)) << "round " << round << " base '" << base << "'";
    }
    // Anywhere, overlapping or not: it ends, and keeps the clusters whole.
    {
      const auto l = join(edit_region(base_words, 0, n));
      const auto r = join(edit_region(base_words, 0, n));
      const auto merged = text_merge(base, l, r);
      const auto bounds = segment_bounds(merged);
      EXPECT_EQ(bounds.back(), merged.size());
      EXPECT_EQ(text_merge(base, l, base), l);
      EXPECT_EQ(text_merge(base, base, r), r);
    }
  }
}

// The diff is a shortest edit script: its size matches the longest common subsequence.
TEST(SequenceDiff, ShortestScriptsThatRebuildTheNewSequence) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint32_t> a(rng() % 30), b(rng() % 30);
    const std::uint32_t alphabet = 1 + static_cast<std::uint32_t>(rng() % 4);
    for (auto& x : a) x = static_cast<std::uint32_t>(rng() % alphabet);
    for (auto& x : b) x = static_cast<std::uint32_t>(rng() % alphabet);
    std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = a.size(); i-- > 0;)
      for (std::size_t j = b.size(); j-- > 0;)
        lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    std::size_t i = 0, j = 0, changes = 0;
    bool last_change = false;
    for (const auto& r : diff_sequences(a, b)) {
      if (r.equal) {
        for (std::size_t k = 0; k < r.old_len; ++k) ASSERT_EQ(a[i + k], b[j + k]);
        last_change = false;
      } else {
        ASSERT_FALSE(last_change) << "two change runs side by side";
        ASSERT_TRUE(r.old_len + r.new_len > 0);
        changes += r.old_len + r.new_len;
        last_change = true;
      }
      i += r.old_len;
      j += r.new_len;
    }
    EXPECT_EQ(i, a.size());
    EXPECT_EQ(j, b.size());
    EXPECT_EQ(changes, a.size() + b.size() - 2 * lcs[0][0]) << "round " << round;
  }
}

}  // namespace
}  // namespace ks::merge
