/*
 * Checks grapheme and word segmentation against Unicode's break test files and one hand-made
 * string. A line of a test file is parsed into UTF-8 text plus expected byte offsets, which must
 * equal the returned list exactly. The last test covers empty input and resuming from a known
 * boundary.
 */
#include "ks/merge/unicode_segs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ks::merge {
namespace {

// The lead byte's high bits give the length: U+0308 becomes CC 88.
std::string segs_test_utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

struct BreakCase {
  std::string line;
  std::string text;
  std::vector<std::size_t> bounds;  // byte offsets of every ÷, the start and end included
};

// Unicode's own test files (Debian's unicode-data): "÷ 0020 × 0308 ÷ # comment".
std::vector<BreakCase> read_break_tests(const std::string& path) {
  std::ifstream in(path);
  // A failed expectation does not return, so a missing file yields an empty list.
  EXPECT_TRUE(in) << path << " is missing: scripts/bootstrap installs unicode-data";
  std::vector<BreakCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    const auto hash = line.find('#');
    const std::string body = line.substr(0, hash);
    std::istringstream words(body);
    std::string w;
    BreakCase c;
    c.line = line;
    while (words >> w) {
      if (w == "\xC3\xB7") {  // ÷
        // The size so far is the offset of the next character: "÷ 0020 × 0308 ÷" gives {0, 3}.
        c.bounds.push_back(c.text.size());
      } else if (w == "\xC3\x97") {  // ×
      } else {
        c.text += segs_test_utf8(static_cast<char32_t>(std::stoul(w, nullptr, 16)));
      }
    }
    // Lines holding only a comment leave the text empty and are dropped.
    if (!c.text.empty()) cases.push_back(std::move(c));
  }
  return cases;
}

TEST(UnicodeSegs, EveryLineOfUnicodesGraphemeBreakTest) {
  const auto cases = read_break_tests("/usr/share/unicode/auxiliary/GraphemeBreakTest.txt");
  // Without a minimum count, an empty list would pass the loop unnoticed.
  EXPECT_GT(cases.size(), 500u);
  for (const auto& c : cases) EXPECT_EQ(segment_bounds(c.text), c.bounds) << c.line;
}

TEST(UnicodeSegs, EveryLineOfUnicodesWordBreakTest) {
  const auto cases = read_break_tests("/usr/share/unicode/auxiliary/WordBreakTest.txt");
  EXPECT_GT(cases.size(), 1000u);
  for (const auto& c : cases) EXPECT_EQ(word_starts(c.text), c.bounds) << c.line;
}

TEST(UnicodeSegs, EmptyTextAndSegmentingFromABoundary) {
  EXPECT_EQ(segment_bounds(""), std::vector<std::size_t>{0});
  EXPECT_EQ(word_starts(""), std::vector<std::size_t>{0});
  // e + combining acute, CR LF, a family emoji joined by ZWJs, two flags.
  const std::string text =
      "e\xCC\x81\r\n\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 \xF0\x9F\x87\xA9\xF0\x9F\x87"
      "\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7!";
  const auto all = segment_bounds(text);
  // The joined emoji take 4 + 3 + 4 bytes (5 to 16), a flag two 4-byte indicators (17 to 25).
  EXPECT_EQ(all, (std::vector<std::size_t>{0, 3, 5, 16, 17, 25, 33, 34}));
  for (std::size_t k = 0; k < all.size(); ++k) {
    // Seeded with the starting boundary, which the append must not repeat; at the last k nothing
    // is added.
    std::vector<std::size_t> from{all[k]};
    append_segment_bounds(text, all[k], from);
    EXPECT_EQ(from, std::vector<std::size_t>(all.begin() + static_cast<long>(k), all.end()));
  }
}

}  // namespace
}  // namespace ks::merge
