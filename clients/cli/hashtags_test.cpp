/*
 * Checks tag extraction against a table of texts with their expected tags, and the choice of
 * destination against small lists.
 */
#include "cli/hashtags.h"

#include <gtest/gtest.h>

namespace kestrelle {
namespace {

TEST(ExtractHashtags, OpensAfterWhiteSpaceClosesAtWhiteSpaceCommaDotOrHash) {
  // In "#a,#b" the comma closes the first tag but is not white space, so the second "#" opens
  // nothing. In "#a#b" the second "#" closes "a", and "b" is then plain text.
  const struct {
    std::string text;
    std::vector<std::string> tags;
  } cases[] = {
      {"Day one #Travel #travel/2024, beach", {"travel", "travel/2024"}},
      {"#Work and #leisure.", {"work", "leisure"}},
      {"#ab #cd", {"ab", "cd"}},
      {"a#b x,#y (#z", {}},
      {"#a#b", {"a"}},
      {"#a,#b", {"a"}},
      {"#a #b", {"a", "b"}},
      {"# Heading\n## Part", {}},
      {"#Heading at the start", {"heading"}},
      {"#work/meetings", {"work/meetings"}},
      {"#ÜBER\u00A0next", {"über"}},
      {"tabs\t#t1\n#t2\u3000#t3", {"t1", "t2", "t3"}},
      {"#x-y_z!'\x01 end", {"x-y_z!'\x01"}},
      {"#\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C2"}},  // final sigma
      {"#dup #dup", {"dup", "dup"}},
      {"#", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_hashtags(c.text), c.tags) << c.text;
}

TEST(ExtractHashtags, TheDestinationIsTheLongestTagInBytesTheLastOfEquals) {
  EXPECT_EQ(destination_of_tags({}), "/");
  EXPECT_EQ(destination_of_tags({"work", "leisure"}), "leisure");
  EXPECT_EQ(destination_of_tags({"ab", "cd"}), "cd");
  // "éé" has two characters but four bytes, so it beats the three bytes of "abc".
  EXPECT_EQ(destination_of_tags({"éé", "abc"}), "éé");
  EXPECT_EQ(destination_of_tags({"travel", "travel/2024"}), "travel/2024");
}

}  // namespace
}  // namespace kestrelle
