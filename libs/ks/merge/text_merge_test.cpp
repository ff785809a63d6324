#include "ks/merge/text_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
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

// One side replaced a line's words, the other replaced them too and wrote whole lines beside
// them: the diff makes the other side's replacement and its lines one edit (no word of the
// base line is left between them), but only the replacement overlaps. The local replacement
// wins the words; the remote lines stay, as the remote side has them. Where the remote edit
// took the whole line, none of its lines can be told from the words to be the line's new
// version (lines written above a replaced line look the same as lines written below it), so
// all of them stay, below the local version.
TEST(TextMerge, RemoteLinesBesideAnOverlappedWordAreKept) {
  struct Case {
    const char* what;
    const char* base;
    const char* local;
    const char* remote;
    const char* merged;
  };
  const Case cases[] = {
      {"lines appended below the line both replaced", "L79\n", "L104\n",
       "L121\nL80\nL89\nL98\nL101\n", "L104\nL121\nL80\nL89\nL98\nL101\n"},
      {"lines written above the line both replaced", "L54\nL55\nL56\n", "L54\nL55\nL105\nL93\n",
       "L54\nL62\nL58\nL59\nL77\n", "L54\nL62\nL105\nL93\nL58\nL59\nL77\n"},
      {"the local side appended lines too", "L79\n", "L104\nL109\nL120\n",
       "L121\nL80\nL89\nL98\nL101\n", "L104\nL109\nL120\nL121\nL80\nL89\nL98\nL101\n"},
      {"lines before and after", "A\nL79\nB\n", "A\nL104\nB\n", "A\nL121\nL80\nL89\nB\n",
       "A\nL104\nL121\nL80\nL89\nB\n"},
      {"CRLF lines", "A\r\nL79\r\n", "A\r\nL104\r\n", "A\r\nL121\r\nL80\r\nL89\r\n",
       "A\r\nL104\r\nL121\r\nL80\r\nL89\r\n"},
      {"last line without a line break", "A\nL79", "A\nL104", "A\nL121\nL80\nL89",
       "A\nL104\nL121\nL80\nL89"},
      {"a line break put after the last line", "L79", "L104", "L121\nL80\n",
       "L104\nL121\nL80\n"},
      {"the replaced word ends its line", "x L79\n", "x L104\n", "x L121\nL80\n", "x L104\nL80\n"},
      {"the replaced word begins its line: the lines went in above", "L79 x\n", "L104 x\n",
       "L80\nL81\nL121 x\n", "L80\nL81\nL104 x\n"},
      {"words on either side: the lines went in below", "x L79 y\n", "x L104 y\n",
       "x L121\nL80\nL90 y\n", "x L104\nL80\nL90 y\n"},
      {"the local side deleted the line", "A\nL79\nB\n", "A\nB\n", "A\nL121\nL80\nB\n",
       "A\nL121\nL80\nB\n"},
      {"the local side emptied the line", "L79\n", "\n", "L121\nL80\n", "\nL121\nL80\n"},
      {"both sides appended, one line alike", "a\n", "b\nc\n", "x\nc\nd\n", "b\nc\nx\nd\n"},
      {"both sides alike from the first line", "a\n", "b\nc\n", "b\nc\nd\n", "b\nc\nd\n"},
      {"both sides appended below different replacements", "a\n", "A\nlocal\n", "B\nremote\n",
       "A\nlocal\nB\nremote\n"},
      {"a blank line put in with the lines", "L79\nB\n", "L104\nB\n", "L121\n\nL80\nB\n",
       "L104\nL121\n\nL80\nB\n"},
      // More lines than the remote side replaced, over lines of which the local side took one:
      // the diff pairs the first new line with the first base line.
      {"a line written above two replaced lines", "b0\nb1\nb2\n", "b0\nb2\nl4\n",
       "b0\nr7\nr8\nr6\n", "b0\nr7\nr8\nr6\nl4\n"},
      {"the same, where the local side replaced it", "b0\nb1\nb2\n", "l3\nb1\nb2\n",
       "r6\nr5\nr4\nb2\n", "l3\nr6\nr5\nr4\nb2\n"},
      // A line written between lines the local side rewrote as one goes in after that.
      {"a line written inside a local rewrite", "b0\nb1\nb2\nb3\n", "b0\nl6\n",
       "b0\nb1\nr9\nb2\nb3\n", "b0\nl6\nr9\n"},
      {"the same, at the end of a text without a last break", "b0\nb1\nb2", "b0\nl6",
       "b0\nb1\nr9\nb2", "b0\nl6\nr9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_merge(c.base, c.local, c.remote), c.merged) << c.what;
  }
}

// What the cut leaves as it was: a remote edit that overlaps nothing, and one that overlaps a
// local edit with nothing but words of the line (or lines the local side put in the same way).
TEST(TextMerge, OverlapsWithoutNewLinesStillGoToTheLocalSide) {
  struct Case {
    const char* base;
    const char* local;
    const char* remote;
    const char* merged;
  };
  const Case cases[] = {
      // The same lines on both sides land once.
      {"a\n", "b\nc\n", "b\nc\n", "b\nc\n"},
      {"L79 x\n", "L80\nL104 x\n", "L80\nL121 x\n", "L80\nL104 x\n"},
      // A local insertion where the remote edit ends keeps its place after the remote text
      // when the two do not overlap.
      {"foo bar", "foo! bar", "X\nY bar", "X\nY! bar"},
      // Within one line the remote edit goes whole.
      {"one two three\n", "one 2 three\n", "one zwei drei\n", "one 2 drei\n"},
      {"L79\n", "L104\n", "L121\n", "L104\n"},
      // A remote edit across a line break of the base that the local edit overlaps goes
      // whole; the line the remote side put in after the words it kept stays.
      {"a b\nc d\n", "a B\nc d\n", "a X Y d\nZ\n", "a B\nc d\nZ\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_merge(c.base, c.local, c.remote), c.merged)
        << "base '" << c.base << "' local '" << c.local << "' remote '" << c.remote << "'";
  }
}

// Histories of whole lines, as people write notes: each side replaces lines, appends new ones
// below the last or inserts them anywhere, the local side also deletes lines. Every line either
// side wrote is in the merge, once, but a remote replacement of a line the local side replaced
// or deleted too, which may be dropped (at most once there); a base line stays where neither
// side touched it.
TEST(TextMerge, LinesWrittenOnEitherSideAreKept) {
  std::mt19937_64 rng(6907);
  for (int round = 0; round < 3000; ++round) {
    const std::string line_break = rng() % 4 == 0 ? "\r\n" : "\n";
    bool ends_with_break = rng() % 5 != 0;
    int next = 0;
    std::vector<std::string> base;
    for (std::size_t n = rng() % 6; base.size() < n;) base.push_back("b" + std::to_string(next++));
    // Two texts typed into an empty one without line breaks run into one line.
    if (base.empty()) ends_with_break = true;
    std::vector<std::string> local = base, remote = base;
    std::map<std::string, std::string> remote_replaced;  // a remote line: the base line it replaced
    std::map<std::string, bool> local_took;  // base lines the local side replaced or deleted
    const auto is_base = [&](const std::string& l) { return l[0] == 'b'; };
    // A line deleted here and one inserted there may line up as one replaced line, whose
    // remote edit then overlaps: the local side does one or the other in a round.
    const bool local_deletes = rng() % 2 == 0;
    for (std::size_t k = rng() % 4; k > 0; --k) {
      const std::string fresh = "l" + std::to_string(next++);
      const std::size_t at = local.empty() ? 0 : rng() % local.size();
      std::size_t op = local.empty() ? 3 : rng() % 4;
      if (op == 1 && !local_deletes) op = 2;
      if (op == 2 && local_deletes) op = 1;
      switch (op) {
        case 0:
          if (is_base(local[at])) local_took[local[at]] = true;
          local[at] = fresh;
          break;
        case 1:
          if (is_base(local[at])) local_took[local[at]] = true;
          local.erase(local.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 2:
          local.insert(local.begin() + static_cast<std::ptrdiff_t>(rng() % (local.size() + 1)),
                       fresh);
          break;
        default:
          local.push_back(fresh);
      }
    }
    for (std::size_t k = rng() % 4; k > 0; --k) {
      const std::string fresh = "r" + std::to_string(next++);
      const std::uint64_t op = rng() % 4;
      if (!remote.empty() && op < 2) {
        const std::size_t at = rng() % remote.size();
        if (is_base(remote[at])) {
          remote_replaced[fresh] = remote[at];
        } else if (remote_replaced.contains(remote[at])) {
          remote_replaced[fresh] = remote_replaced[remote[at]];
        }
        remote[at] = fresh;
      } else if (op == 2) {
        remote.insert(remote.begin() + static_cast<std::ptrdiff_t>(rng() % (remote.size() + 1)),
                      fresh);
      } else {
        remote.push_back(fresh);
      }
    }
    const auto text = [&](const std::vector<std::string>& lines) {
      std::string s;
      for (std::size_t i = 0; i < lines.size(); ++i)
        s += lines[i] + (i + 1 < lines.size() || ends_with_break ? line_break : "");
      return s;
    };
    std::vector<std::string> want;
    std::set<std::string> may_go;  // remote replacements of lines the local side took
    for (const auto& l : local)
      if (!is_base(l) || std::find(remote.begin(), remote.end(), l) != remote.end())
        want.push_back(l);
    for (const auto& l : remote) {
      if (is_base(l)) continue;
      const auto it = remote_replaced.find(l);
      if (it == remote_replaced.end() || !local_took[it->second]) {
        want.push_back(l);
      } else {
        may_go.insert(l);
      }
    }
    const std::string merged = text_merge(text(base), text(local), text(remote));
    std::vector<std::string> got;
    std::set<std::string> kept_once;
    for (std::size_t at = 0; at < merged.size();) {
      const std::size_t lf = merged.find('\n', at);
      const std::size_t end = lf == std::string::npos ? merged.size() : lf + 1;
      std::string l = merged.substr(at, end - at);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (!l.empty() && !(may_go.contains(l) && kept_once.insert(l).second)) got.push_back(l);
      at = end;
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << "round " << round << ": base '" << text(base) << "' local '"
                         << text(local) << "' remote '" << text(remote) << "' gave '" << merged
                         << "'";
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

// Lines only let the diff pass equal stretches faster: with any partition into lines (ids equal
// exactly where the lines' elements are), the runs are those found without them.
TEST(SequenceDiff, LinesChangeNothing) {
  std::mt19937_64 rng(3907);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t alphabet = 2 + static_cast<std::uint32_t>(rng() % 40);
    std::vector<std::uint32_t> a(rng() % 2000);
    for (auto& x : a) x = static_cast<std::uint32_t>(rng() % alphabet);
    std::vector<std::uint32_t> b = a;
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) {
      const auto at = static_cast<std::ptrdiff_t>(rng() % (b.size() + 1));
      const auto n = static_cast<std::ptrdiff_t>(1 + rng() % 20);
      if (rng() % 2) {
        b.insert(b.begin() + at, static_cast<std::size_t>(n),
                 static_cast<std::uint32_t>(rng() % alphabet));
      } else {
        b.erase(b.begin() + at, b.begin() + std::min<std::ptrdiff_t>(
                                                at + n, static_cast<std::ptrdiff_t>(b.size())));
      }
    }
    // Lines end after each 0 and now and then anywhere; equal elements, equal id.
    std::map<std::vector<std::uint32_t>, std::uint32_t> seen;
    const auto lines_of = [&](const std::vector<std::uint32_t>& v,
                              std::vector<std::uint32_t>& starts, std::vector<std::uint32_t>& ids) {
      starts.assign(1, 0);
      for (std::size_t i = 0, from = 0; i < v.size(); ++i) {
        if (v[i] != 0 && rng() % 17 != 0 && i + 1 < v.size()) continue;
        const std::vector<std::uint32_t> line(v.begin() + static_cast<std::ptrdiff_t>(from),
                                              v.begin() + static_cast<std::ptrdiff_t>(i + 1));
        ids.push_back(seen.emplace(line, static_cast<std::uint32_t>(seen.size())).first->second);
        starts.push_back(static_cast<std::uint32_t>(i + 1));
        from = i + 1;
      }
    };
    std::vector<std::uint32_t> sa, ia, sb, ib;
    lines_of(a, sa, ia);
    lines_of(b, sb, ib);
    EXPECT_EQ(diff_sequences(a, b, SequenceLines{sa, ia}, SequenceLines{sb, ib}),
              diff_sequences(a, b))
        << "round " << round;
  }
}

}  // namespace
}  // namespace ks::merge
