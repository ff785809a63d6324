/*
 * Feeds edit_file_name names that could leave the folder, exceed the length limit or be cut inside
 * a character. Each result is compared with a fixed string and then held to rules common to all
 * rows.
 */
#include "cli/edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace kestrelle {
namespace {

TEST(EditFileName, IsAlwaysOneFileNameInTheRunsFolder) {
  struct Case {
    std::string name;
    std::string want;
  };
  const std::string long_stem(300, 'a');
  // 2-byte characters, so that 255 bytes fall in the middle of one.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
  // The NUL row passes its length, 11, or the string would end at "nul". For the accents, ".txt"
  // leaves 251 bytes, which would split a 2-byte character, so 250 are kept.
  const std::vector<Case> cases = {
      {"plan.md", "plan.md"},
      {"it's \"x\" & $(y) `z`.md", "it's \"x\" & $(y) `z`.md"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"/abs.md", "_abs.md"},
      {std::string("nul\0byte.md", 11), "nul_byte.md"},
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
      {"", "untitled"},
      {".bashrc", ".bashrc"},
      {long_stem + ".md", std::string(252, 'a') + ".md"},
      {long_stem, std::string(255, 'a')},
      {accents + ".txt", accents.substr(0, 250) + ".txt"},
  };
  for (const auto& c : cases) {
    const std::string got = edit_file_name(c.name);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(got.size(), 255u) << c.name;
    EXPECT_EQ(got.find('/'), std::string::npos) << c.name;
    EXPECT_TRUE(base::is_utf8(got)) << c.name;
  }
}

}  // namespace
}  // namespace kestrelle
