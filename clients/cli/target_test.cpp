/*
 * Checks how a target's spelling picks its form, what trimming removes, and how a prefix finds its
 * id. The tables compare whole results, so a row fails on a wrong form, a wrong kept text or a
 * changed error message alike.
 */
#include "cli/target.h"

#include <gtest/gtest.h>

#include "cli/text.h"

namespace kestrelle {
namespace {

const char kId[] = "1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b";

TEST(Target, FormsInTheOrderFullIdThenIdPrefixThenPath) {
  const auto id = *base::Uuid::parse(kId);
  struct Case {
    std::string target;
    TargetForm want;
  };
  // The rows sit around the edges of the rules: 7 digits are one short of a prefix, 36 digits are
  // too many for an id but still a prefix, and eight hyphens pass because only the character set
  // and the length are tested.
  const std::vector<Case> cases = {
      {kId, FullId{id}},
      {"1F2E3D4C-5B6A-4978-8A9B-0C1D2E3F4A5B", FullId{id}},
      {"1f2e3d4c5b6a49788a9b0c1d2e3f4a5b", FullId{id}},
      {"{1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b}", FullId{id}},
      {"urn:uuid:1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b", FullId{id}},
      {" \t1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b\n", FullId{id}},
      {"1f2e3d4c", IdPrefix{"1f2e3d4c"}},
      {"  1f2e3d4c\n", IdPrefix{"1f2e3d4c"}},
      {"1F2E3D4C", IdPrefix{"1F2E3D4C"}},
      {"cafebabe", IdPrefix{"cafebabe"}},
      {"--------", IdPrefix{"--------"}},
      {"1f2e3d4c5b6a49788a9b0c1d2e3f4a5b0000", IdPrefix{"1f2e3d4c5b6a49788a9b0c1d2e3f4a5b0000"}},
      {"1f2e3d4", PathTarget{"1f2e3d4"}},
      {"/cafebabe", PathTarget{"/cafebabe"}},
      {"cafebabe.md", PathTarget{"cafebabe.md"}},
      {"", PathTarget{""}},
      {" \xE3\x80\x80", PathTarget{""}},  // U+3000 is white space
      {"\xC2\xA0notes/a.md\xE2\x80\xA8", PathTarget{"notes/a.md"}},
      {"/", PathTarget{"/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_target(c.target), c.want) << c.target;
}

// Bytes that do not decode must not count as white space. C0 A0 would give U+0020 if overlong
// forms were accepted, so trimming it would show a decoder that is too lax.
TEST(Target, TrimKeepsInvalidBytesAndInnerSpaces) {
  EXPECT_EQ(trim_white_space("  a b  "), "a b");
  EXPECT_EQ(trim_white_space("\xff "), "\xff");
  EXPECT_EQ(trim_white_space(" \x80"), "\x80");
  EXPECT_EQ(trim_white_space("x\xE2\x80"), "x\xE2\x80");  // an unfinished character stays
  EXPECT_EQ(trim_white_space("\xC0\xA0x\xC0\xA0"), "\xC0\xA0x\xC0\xA0");  // overlong spaces
}

TEST(Target, IdPrefixMatchesTheHyphenatedFormInEitherCase) {
  // The first two ids share their first group, so 1f2e3d4c is ambiguous, while 1f2e3d4c-5 tells
  // them apart right after the hyphen.
  std::vector<base::Uuid> ids = {*base::Uuid::parse("1f2e3d4c-5b6a-4978-8a9b-0c1d2e3f4a5b"),
                                 *base::Uuid::parse("1f2e3d4c-0000-4000-8000-000000000000"),
                                 *base::Uuid::parse("abcdef01-2345-4678-9abc-def012345678")};
  struct Case {
    std::string prefix;
    std::expected<std::size_t, CliError> want;
  };
  // The last prefix is a whole id and one digit more, 37 characters against 36, so it matches
  // nothing. The upper-case ambiguous row shows that the message quotes the prefix as typed, not
  // the lower-case copy used for matching.
  const std::vector<Case> cases = {
      {"abcdef01", 2},
      {"abcdef01-2345", 2},
      {"1f2e3d4c-5", 0},
      {"1f2e3d4c", std::unexpected(CliError{"id prefix '1f2e3d4c' is ambiguous", 1})},
      // Ids are case-insensitive: an upper-case prefix matches like its lower case.
      {"ABCDEF01", 2},
      {"1F2E3D4C", std::unexpected(CliError{"id prefix '1F2E3D4C' is ambiguous", 1})},
      {"abcdef012345", std::unexpected(CliError{"no file found with id prefix 'abcdef012345'", 1})},
      {"abcdef01-2345-4678-9abc-def0123456789",
       std::unexpected(
           CliError{"no file found with id prefix 'abcdef01-2345-4678-9abc-def0123456789'", 1})},
  };
  for (const auto& c : cases) EXPECT_EQ(match_id_prefix(c.prefix, ids), c.want) << c.prefix;
}

}  // namespace
}  // namespace kestrelle
