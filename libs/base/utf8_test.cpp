/*
 * Tests UTF-8 checking, its error texts and the lossy conversion, first on hand-picked byte
 * strings and then against Python's decoder on random ones. The comparison writes the inputs to a
 * file as hex, runs a Python script over it and matches the output line by line with utf8_check.
 * It therefore needs a shell and /usr/bin/python3, and the order of inputs, file lines and output
 * lines must stay the same.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace base {
namespace {

TEST(Utf8, AcceptsWellFormedText) {
  // The last entries sit on the edges of the allowed ranges: U+D7FF and U+E000 on either side of
  // the surrogates, and U+10FFFF, the highest code point. The text with a zero byte needs its
  // length of 10, or the view would end at "nul".
  for (std::string_view s : std::initializer_list<std::string_view>{
           "", "plain ascii", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf",
           "\xee\x80\x80", "\xf4\x8f\xbf\xbf", std::string_view("nul\0inside", 10)}) {
    EXPECT_EQ(utf8_check(s), std::nullopt) << s;
  }
}

TEST(Utf8, ReportsValidPrefixAndMaximalInvalidSequence) {
  struct Case {
    std::string_view bytes;
    std::size_t valid_up_to;
    std::optional<std::size_t> error_len;
  };
  // Literals are split before "a" because a hex escape takes in all hex digits that follow, so
  // "\x82a" would be one escape. In a, E2, 82, a the valid prefix is 1 byte; E2 and 82 could start
  // a character but "a" cannot continue it, giving a length of 2. For E0 80 the second byte is
  // already out of range, so E0 alone is the fault.
  const Case cases[] = {
      {"\x80", 0, 1},      // lone continuation byte
      {"ab\xff", 2, 1},    // never valid
      {"\xc0\x80", 0, 1},  // overlong lead
      {"\xc1\xbf", 0, 1},
      {"\xe0\x80\x80", 0, 1},      // overlong three-byte form
      {"\xed\xa0\x80", 0, 1},      // surrogate
      {"\xf0\x80\x80\x80", 0, 1},  // overlong four-byte form
      {"\xf4\x90\x80\x80", 0, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 1},
      {"a\xe2\x82"
       "a",
       1, 2},  // cut short by a non-continuation byte
      {"\xf0\x9f\x98"
       "a",
       0, 3},
      {"\xc3"
       "a",
       0, 1},
      {"caf\xc3", 3, std::nullopt},  // ends inside a sequence
      {"\xe2\x82", 0, std::nullopt},
      {"ok\xf0\x9f\x98", 2, std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\x80", 5, 1},
  };
  for (const auto& c : cases) {
    auto e = utf8_check(c.bytes);
    // Must be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(e.has_value()) << testing::PrintToString(c.bytes);
    EXPECT_EQ(e->valid_up_to, c.valid_up_to) << testing::PrintToString(c.bytes);
    EXPECT_EQ(e->error_len, c.error_len) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, ErrorTextsAndForms) {
  auto bad = utf8_check(std::string_view("ab\xff"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->message(), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(debug_string(*bad), "Utf8Error { valid_up_to: 2, error_len: Some(1) }");
  auto cut = utf8_check(std::string_view("a\xe2\x82"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->message(), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(debug_string(*cut), "Utf8Error { valid_up_to: 1, error_len: None }");
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSequence) {
  // E2 82 is one unfinished sequence and becomes one U+FFFD, not two; the lone C3 at the end gets
  // one as well.
  EXPECT_EQ(utf8_lossy("a\xe2\x82"
                       "b\xff"
                       "c\xc3"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c\xef\xbf\xbd");
  // ED cannot be followed by A0, so it is a fault of one byte; A0 and 80 are then stray
  // continuation bytes, which makes three replacements.
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8_lossy("notes.md"), "notes.md");
}

// Python's decoder reports the same maximal invalid subpart; "unexpected end of data" is the
// case of input ending inside a sequence.
TEST(Utf8, AgreesWithPythonOnRandomBytes) {
  // The fixed seed gives the same inputs on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  // Bytes around the interesting boundaries more often than plain ASCII.
  const std::uint8_t pool[] = {0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
                               0xdf, 0xe0, 0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  std::vector<Bytes> inputs;
  std::string lines;
  for (int i = 0; i < 3000; ++i) {
    // One to six bytes, never zero, so no line of the file is blank.
    Bytes b(1 + rng() % 6);
    for (auto& x : b) x = pool[rng() % std::size(pool)];
    lines += to_hex(b) + "\n";
    inputs.push_back(std::move(b));
  }
  const std::string path = ::testing::TempDir() + "/utf8_inputs.txt";
  // The temporary stream is closed at the end of this statement, which flushes the file before
  // Python opens it.
  std::ofstream(path) << lines;
  // The path follows the closing quote of the script, so the shell passes it as sys.argv[1]. A bad
  // input prints its start and then the fault's length or "end", for example "1 2" or "1 end".
  const std::string cmd =
      "/usr/bin/python3 -c \"\n"
      "import sys\n"
      "for line in open(sys.argv[1]):\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    try:\n"
      "        b.decode('utf-8'); print('ok')\n"
      "    except UnicodeDecodeError as e:\n"
      "        print(e.start, 'end' if e.reason == 'unexpected end of data' else e.end - e.start)\n"
      "\" " +
      path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output has been read to its end by now; a nonzero status means that the script failed and
  // its lines cannot be compared.
  ASSERT_EQ(::pclose(p), 0);

  std::istringstream expected(out);
  std::size_t failures = 0;
  for (const auto& b : inputs) {
    std::string want;
    ASSERT_TRUE(std::getline(expected, want));
    auto e = utf8_check(ByteView(b));
    // Built in the same format as the script's lines, so that plain string comparison is enough.
    std::string got = !e ? "ok"
                         : std::to_string(e->valid_up_to) + " " +
                               (e->error_len ? std::to_string(*e->error_len) : "end");
    EXPECT_EQ(got, want) << to_hex(b);
    failures += e ? 1 : 0;
  }
  EXPECT_GT(failures, 1000u);  // the pool makes most inputs invalid, in many different ways
}

}  // namespace
}  // namespace base
