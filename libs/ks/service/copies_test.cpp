/*
 * Checks the copy-name rules through tables and small sibling lists. Names are parsed, rendered
 * back and given a next free name, so the parser and the renderer are held to each other. The
 * later tests cover the number that rendering can add and the names of attachments folders.
 */
#include "ks/service/copies.h"

#include <gtest/gtest.h>

#include <optional>

namespace ks::service {
namespace {

// Sets just the name, the one field that next_free_copy_name reads from a sibling.
tree::File named(std::string name) {
  tree::File f;
  f.name = std::move(name);
  return f;
}

std::vector<tree::File> files(std::initializer_list<const char*> names) {
  std::vector<tree::File> out;
  for (const char* n : names) out.push_back(named(n));
  return out;
}

TEST(CopyNames, ParseAndFirstCopyNameTable) {
  const std::optional<std::uint64_t> none;
  const std::optional<std::string> no_ext;
  // A count is taken from the name only in the form rendering would write. "x copy 1", "x copy 02"
  // and "x copy +2" keep their endings in the stem, because a parsed 1 would come back as plain "x
  // copy" and break the round trip. In these rows an ending that is empty, all digits or contains
  // a space is not an extension.
  const struct {
    const char* name;
    const char* stem;
    std::optional<std::uint64_t> copy;
    std::optional<std::string> extension;
    const char* copy_name;
  } cases[] = {
      {"x.md", "x", none, "md", "x copy.md"},
      {"x copy.md", "x", 1, "md", "x copy 2.md"},
      {"x copy 2.md", "x", 2, "md", "x copy 3.md"},
      {"x copy 1.md", "x copy 1", none, "md", "x copy 1 copy.md"},
      {"x copy 02.md", "x copy 02", none, "md", "x copy 02 copy.md"},
      {"x copy +2.md", "x copy +2", none, "md", "x copy +2 copy.md"},
      {"x Copy.md", "x Copy", none, "md", "x Copy copy.md"},
      {"x copy copy.md", "x copy", 1, "md", "x copy copy 2.md"},
      {"copy.md", "copy", none, "md", "copy copy.md"},
      {" copy.md", "", 1, "md", " copy 2.md"},
      {"notes", "notes", none, no_ext, "notes copy"},
      {"notes copy", "notes", 1, no_ext, "notes copy 2"},
      {"archive.tar.gz", "archive.tar", none, "gz", "archive.tar copy.gz"},
      {"photo.JPG", "photo", none, "JPG", "photo copy.JPG"},
      {"2024.12", "2024.12", none, no_ext, "2024.12 copy"},
      {"a.", "a.", none, no_ext, "a. copy"},
      {".bashrc", ".bashrc", none, no_ext, ".bashrc copy"},
      {".config.md", ".config", none, "md", ".config copy.md"},
      {"plan.v 2", "plan.v 2", none, no_ext, "plan.v 2 copy"},
  };
  // Dropping or adding a row stops the build until the number is changed too.
  static_assert(std::size(cases) == 19);
  for (const auto& c : cases) {
    const NameComponents parsed = parse_name_components(c.name);
    EXPECT_EQ(parsed, (NameComponents{c.stem, c.copy, c.extension})) << c.name;
    // The number 1 adds nothing to the name, so rendering must give back the exact input.
    EXPECT_EQ(render_name_components(parsed, 1), c.name) << "round trip of " << c.name;
    EXPECT_EQ(next_free_copy_name(parsed, {}), c.copy_name) << c.name;
    // The name itself among the siblings changes nothing, since the first candidate already counts
    // one higher.
    EXPECT_EQ(next_free_copy_name(parsed, files({c.name})), c.copy_name) << c.name;
  }
}

TEST(CopyNames, CountBeyondSixtyFourBitsStaysInTheStem) {
  // Twenty nines exceed the largest 64-bit value, about 1.8 * 10^19, so the digits stay in the
  // stem and the copy starts a fresh suffix.
  const std::string name = "x copy " + std::string(20, '9') + ".md";
  const NameComponents c = parse_name_components(name);
  EXPECT_EQ(c.stem, "x copy " + std::string(20, '9'));
  EXPECT_EQ(c.copy, std::nullopt);
  EXPECT_EQ(next_free_copy_name(c, {}), "x copy " + std::string(20, '9') + " copy.md");

  // The largest value that fits is still read as a count. Only parsing is checked here, as adding
  // 1 would wrap to 0.
  const NameComponents max = parse_name_components("x copy 18446744073709551615.md");
  EXPECT_EQ(max.copy, 18446744073709551615ull);
  EXPECT_EQ(max.stem, "x");
}

TEST(CopyNames, SiblingsPushTheCountOnCaseSensitively) {
  EXPECT_EQ(next_free_copy_name(parse_name_components("x.md"), files({"x.md", "x copy.md"})),
            "x copy 2.md");
  // Counting starts from the existing 3: adding 1 gives 4, which is taken, and adding 2 gives 5.
  EXPECT_EQ(next_free_copy_name(parse_name_components("x copy 3.md"),
                                files({"x copy 3.md", "x copy 4.md"})),
            "x copy 5.md");
  // "X copy.md" differs in its first byte, so it does not block "x copy.md".
  EXPECT_EQ(next_free_copy_name(parse_name_components("x.md"), files({"x.md", "X copy.md"})),
            "x copy.md");
}

// An absent count adds as 0, so 0 + 2 gives "copy 2", while a sum of 1 is written as plain "copy".
// An existing 2 plus 3 gives 5.
TEST(CopyNames, CopyNumberAddsToTheExistingCount) {
  EXPECT_EQ(name_with_copy_number(parse_name_components("x.md"), 1), "x copy.md");
  EXPECT_EQ(name_with_copy_number(parse_name_components("x.md"), 2), "x copy 2.md");
  EXPECT_EQ(name_with_copy_number(parse_name_components("x copy 2.md"), 3), "x copy 5.md");
  EXPECT_EQ(name_with_copy_number(parse_name_components("notes copy"), 1), "notes copy 2");
}

// The renderer's second argument is separate from the copy count and follows it: count 3 with
// number 2 gives "x copy 3 2.md", not a higher count.
TEST(CopyNames, FreeNamesInsertTheNumberBeforeTheExtension) {
  const struct {
    NameComponents c;
    const char* first;
    const char* second;
    const char* third;
  } cases[] = {
      {parse_name_components("x.md"), "x.md", "x 2.md", "x 3.md"},
      {parse_name_components("x copy.md"), "x copy.md", "x copy 2.md", "x copy 3.md"},
      {parse_name_components("x copy 3.md"), "x copy 3.md", "x copy 3 2.md", "x copy 3 3.md"},
      {parse_name_components_without_extension("x-attachments"), "x-attachments",
       "x-attachments 2", "x-attachments 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_name_components(c.c, 1), c.first);
    EXPECT_EQ(render_name_components(c.c, 2), c.second);
    EXPECT_EQ(render_name_components(c.c, 3), c.third);
  }
  // Without extension splitting the dot is ordinary text, so the whole of "notes.md" becomes the
  // stem.
  EXPECT_EQ(parse_name_components_without_extension("notes.md"),
            (NameComponents{"notes.md", std::nullopt, std::nullopt}));
  EXPECT_EQ(parse_name_components_without_extension("b copy 2"),
            (NameComponents{"b", 2, std::nullopt}));
}

// render_stem writes the stem with its copy suffix but no extension, so "x copy 2.md" gives "x
// copy 2" and copies of a document get folders of their own. Only the last extension goes:
// "archive.tar.gz" keeps ".tar".
TEST(CopyNames, AttachmentsFolderNamesDropTheExtensionAndKeepTheCopySuffix) {
  const struct {
    const char* document;
    const char* folder;
  } cases[] = {{"x.md", "x-attachments"},
               {"x copy 2.md", "x copy 2-attachments"},
               {"notes", "notes-attachments"},
               {"archive.tar.gz", "archive.tar-attachments"}};
  for (const auto& c : cases)
    EXPECT_EQ(render_stem(parse_name_components(c.document)) + "-attachments", c.folder)
        << c.document;
}

}  // namespace
}  // namespace ks::service
