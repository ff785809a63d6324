#include "ks/model/username.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "base/bytes.h"

namespace ks::model {
namespace {

struct LowerCase {
  const char* in;
  const char* out;
};

// Mappings that ASCII folding or ICU's simple (one-to-one) mapping get wrong.
constexpr std::array<LowerCase, 12> kCases = {{
    {"Alice", "alice"},
    {"", ""},
    {"bob_42", "bob_42"},
    {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},    // final sigma at the end
    {"\u03A3\u0391", "\u03C3\u03B1"},                            // not final at the start
    {"\u039F\u03A3 \u03A3\u0391", "\u03BF\u03C2 \u03C3\u03B1"},  // per word
    {"\u0130", "i\u0307"},                                       // dotted capital I grows
    {"\u0130STANBUL", "i\u0307stanbul"},
    {"\u1E9E", "\u00DF"},  // capital sharp s
    {"\u01C4", "\u01C6"},  // DŽ digraph
    {"\u00C5NGSTR\u00D6M", "\u00E5ngstr\u00F6m"},
    {"\u0410\u041B\u0401\u041D\u0410", "\u0430\u043B\u0451\u043D\u0430"},
}};

TEST(Username, FullLowerCaseMapping) {
  for (const auto& c : kCases) EXPECT_EQ(lower_username(c.in), c.out) << c.in;
}

TEST(Username, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(lower_username("A\xff"
                           "B"),
            "a\uFFFD"
            "b");
}

TEST(Username, LimitCountsBytesAfterLowerCasing) {
  const std::string thirty_two(32, 'A');
  EXPECT_TRUE(username_fits(lower_username(thirty_two)));
  EXPECT_FALSE(username_fits(lower_username(thirty_two + "B")));
  std::string eleven_kana;
  for (int i = 0; i < 11; ++i) eleven_kana += "\u3042";  // three bytes each
  EXPECT_EQ(eleven_kana.size(), 33u);
  EXPECT_FALSE(username_fits(lower_username(eleven_kana)));
  // Eleven capital dotted I take 22 bytes but 33 once lower-cased.
  std::string dotted;
  for (int i = 0; i < 11; ++i) dotted += "\u0130";
  EXPECT_TRUE(username_fits(dotted));
  EXPECT_FALSE(username_fits(lower_username(dotted)));
}

void write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Python's str.lower applies the same full mapping, final sigma included: an independent check
// of ICU as we call it.
TEST(Username, AgreesWithPythonLower) {
  std::string input;
  std::string expected;
  for (const auto& c : kCases) {
    input += base::to_hex(base::as_bytes(std::string_view(c.in))) + "\n";
    expected += base::to_hex(base::as_bytes(lower_username(c.in))) + "\n";
  }
  const std::string dir = ::testing::TempDir();
  write_text(dir + "username_cases.txt", input);
  write_text(dir + "username_lower.py",
             "import sys\n"
             "for line in open(sys.argv[1]).read().splitlines():\n"
             "    print(bytes.fromhex(line).decode().lower().encode().hex())\n");
  const std::string cmd =
      "/usr/bin/python3 " + dir + "username_lower.py " + dir + "username_cases.txt";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) got += buf;
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace ks::model
