// Name and path checks, path pieces, and the name split behind free-name numbering.
#include <gtest/gtest.h>

#include "ks/model/names.h"

namespace ks::model {
namespace {

// Tables of inputs with their expected results pin the behaviour, and the tests share no state.
// The first two set the checks, with the error kind of each refusal, beside the splitter, which
// takes path texts that the check refuses. The last parses each name and renders the parsed parts
// again under two numbers, so parser and renderer must agree.
TEST(Names, FileNameAndPathChecks) {
  EXPECT_TRUE(validate_file_name("notes.md"));
  EXPECT_TRUE(validate_file_name(std::string(300, 'a')));  // length is checked elsewhere
  EXPECT_EQ(validate_file_name("").error().kind(), KsErrKind::FileNameEmpty);
  EXPECT_EQ(validate_file_name("x/y").error().kind(), KsErrKind::FileNameContainsSlash);
  EXPECT_EQ(validate_file_name("/").error().kind(), KsErrKind::FileNameContainsSlash);

  for (const char* ok : {"/", "a", "/a/b/", "a/b"}) EXPECT_TRUE(validate_path(ok)) << ok;
  for (const char* bad : {"", "//", "/a//b", "a//"})
    EXPECT_EQ(validate_path(bad).error().kind(), KsErrKind::PathContainsEmptyFileName) << bad;
}

TEST(Names, PathComponents) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(path_components("/a//b/"), (V{"a", "b"}));
  EXPECT_EQ(path_components("a"), (V{"a"}));
  EXPECT_EQ(path_components("/"), V{});
  EXPECT_EQ(path_components(""), V{});
  // Only "/" separates, so the blanks at both ends stay in the piece.
  EXPECT_EQ(path_components("// x y /"), (V{" x y "}));
}

TEST(Names, ComponentsAndRenderings) {
  struct Case {
    const char* name;
    bool with_extension;
    const char* stem;
    std::optional<std::uint64_t> copy;
    std::optional<std::string> extension;
    const char* second;  // n = 2
  };
  // The number follows the parsed copy part and does not replace it: "plan copy 3.txt" gives "plan
  // copy 3 2.txt". A bare " copy" counts as 1 and is written without a number, so its second name
  // is "plan copy 2.txt".
  const Case cases[] = {
      {"notes.md", true, "notes", {}, "md", "notes 2.md"},
      {"plan copy.txt", true, "plan", 1, "txt", "plan copy 2.txt"},
      {"plan copy 3.txt", true, "plan", 3, "txt", "plan copy 3 2.txt"},
      {"plan copy 1", true, "plan copy 1", {}, {}, "plan copy 1 2"},     // 1 is not a copy number
      {"plan copy 03", true, "plan copy 03", {}, {}, "plan copy 03 2"},  // nor a leading zero
      {"notes.12", true, "notes.12", {}, {}, "notes.12 2"},              // no letter: no extension
      {"a.b c", true, "a.b c", {}, {}, "a.b c 2"},                       // white space: none either
      {"Trip", true, "Trip", {}, {}, "Trip 2"},
      {"notes.md", false, "notes.md", {}, {}, "notes.md 2"},
      {"report copy", false, "report", 1, {}, "report copy 2"},
      {"Trip-attachments", false, "Trip-attachments", {}, {}, "Trip-attachments 2"},
      {"été.données", true, "été", {}, "données", "été 2.données"},
  };
  for (const auto& c : cases) {
    auto got = parse_name_components(c.name, c.with_extension);
    EXPECT_EQ(got, (NameComponents{c.stem, c.copy, c.extension})) << c.name;
    // Rendering with 1 must return the input exactly, so a suffix that is not taken as a copy
    // number, such as " copy 03", has to stay in the stem.
    EXPECT_EQ(render_name_components(got, 1), c.name) << c.name;
    EXPECT_EQ(render_name_components(got, 2), c.second) << c.name;
  }
  EXPECT_EQ(render_stem(parse_name_components("plan copy.md")) + "-attachments",
            "plan copy-attachments");
  EXPECT_EQ(render_stem(parse_name_components("Trip.md")) + "-attachments", "Trip-attachments");
  EXPECT_EQ(render_stem(parse_name_components("notes.12")) + "-attachments",
            "notes.12-attachments");
}

}  // namespace
}  // namespace ks::model
