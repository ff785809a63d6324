/*
 * Checks target_candidates against a small in-memory tree and username_candidates against a plain
 * list of names. FakeTree fills its storage in its constructor, so its three lookups answer from
 * the same entries without a core. The table test compares results in exact order, which ties its
 * expectations to the order of the add calls. The other tests cover an error passed on from the
 * tree and the prefix match on names.
 */
#include "cli/candidates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace kestrelle {
namespace {

using ::testing::ElementsAreArray;
using Texts = std::vector<std::string>;

// Dereferences the parse result unchecked, so text must be a well-formed UUID.
base::Uuid id(const char* text) {
  return *base::Uuid::parse(text);
}

// /notes.md  /work/  /work/report.md  /work/receipts/  /work/summary.md  /cafe.md  /deck.md
// /link (a link)  /notes/ ; listed in that order.
class FakeTree : public TreeView {
 public:
  FakeTree() {
    // The ids share prefixes on purpose: cafe4444 is a folder and cafe6666 a file, de777777 and
    // de888888 are both files, and 11111111 and 12999999 both begin with 1.
    add("", {id("11111111-0000-4000-8000-000000000001"), "notes.md", false});
    add("", {id("2222aaaa-0000-4000-8000-000000000002"), "work", true});
    add("work/", {id("33333333-0000-4000-8000-000000000003"), "report.md", false});
    add("work/", {id("cafe4444-0000-4000-8000-000000000004"), "receipts", true});
    add("work/", {id("55555555-0000-4000-8000-000000000005"), "summary.md", false});
    add("", {id("cafe6666-0000-4000-8000-000000000006"), "cafe.md", false});
    add("", {id("de777777-0000-4000-8000-000000000007"), "deck.md", false});
    add("", {id("de888888-0000-4000-8000-000000000008"), "link", false});
    add("", {id("12999999-0000-4000-8000-000000000009"), "notes", true});
  }

  std::expected<std::vector<CompletionFile>, CliError> list_files() override { return all_; }
  // Drops one leading slash and compares the rest with parent path + name + slash, so a path other
  // than the root must end in a slash: "/work/" becomes "work/" and matches "" + "work" + "/".
  std::expected<base::Uuid, CliError> folder_at(std::string_view path) override {
    std::string p(path);
    if (p.starts_with("/")) p.erase(0, 1);
    if (p.empty()) return root_;
    for (const auto& [dir, files] : children_)
      for (const auto& f : files)
        if (f.is_folder && dir + f.name + "/" == p) return f.id;
    return std::unexpected(CliError{"That file does not exist", 1});
  }
  // A folder that got no entries, such as work/receipts/, yields an empty list through operator[],
  // not an error. The insertion this causes leaves the map's iterators valid, and the function
  // returns at once.
  std::expected<std::vector<CompletionFile>, CliError> children(const base::Uuid& of) override {
    if (of == root_) return children_[""];
    for (const auto& [dir, files] : children_)
      for (const auto& f : files)
        if (f.id == of) return children_[dir + f.name + "/"];
    return std::unexpected(CliError{"That file does not exist", 1});
  }

 private:
  // dir is the parent's path with a trailing slash and no leading one, empty for the root. The
  // copy into all_ has to come before the move.
  void add(const std::string& dir, CompletionFile f) {
    all_.push_back(f);
    children_[dir].push_back(std::move(f));
  }
  // The root is not in all_, so list_files does not report it.
  base::Uuid root_ = id("00000000-0000-4000-8000-000000000000");
  std::vector<CompletionFile> all_;
  std::map<std::string, std::vector<CompletionFile>> children_;
};

TEST(TargetCandidates, PathsAndIds) {
  struct Case {
    std::string partial;
    TargetFilter filter;
    Texts want;
  };
  const auto any = TargetFilter::AnyFile;
  const auto folders = TargetFilter::FoldersOnly;
  // Matching respects case, so "CAFE" finds nothing, and "12-" finds nothing because the one id
  // that begins with 12 goes on with a 9.
  const std::vector<Case> cases = {
      {"", any, {"notes.md", "work/", "cafe.md", "deck.md", "link", "notes/"}},
      {"/", any, {"/notes.md", "/work/", "/cafe.md", "/deck.md", "/link", "/notes/"}},
      {"work/", any, {"work/report.md", "work/receipts/", "work/summary.md"}},
      {"work/re", any, {"work/report.md", "work/receipts/"}},
      {"/work/s", any, {"/work/summary.md"}},
      {"x", any, {}},
      {"No", any, {}},
      {"no", any, {"notes.md", "notes/"}},
      {"", folders, {"work/", "notes/"}},
      {"work/", folders, {"work/receipts/"}},
      // Hex digits and hyphens complete ids, never paths: deck.md is not offered for "de".
      {"de", any, {"de777777-0000-4000-8000-000000000007", "de888888-0000-4000-8000-000000000008"}},
      {"/de", any, {"/deck.md"}},
      {"cafe",
       any,
       {"cafe4444-0000-4000-8000-000000000004", "cafe6666-0000-4000-8000-000000000006"}},
      {"cafe", folders, {"cafe4444-0000-4000-8000-000000000004"}},
      {"CAFE", any, {}},
      {"a", any, {}},
      {"12-", any, {}},
      {"1", any, {"11111111-0000-4000-8000-000000000001", "12999999-0000-4000-8000-000000000009"}},
      {"2222aaaa-0000", folders, {"2222aaaa-0000-4000-8000-000000000002"}},
  };
  for (const auto& c : cases) {
    // A new tree for each row keeps the empty entries that children may insert from reaching the
    // next row.
    FakeTree tree;
    auto got = target_candidates(c.partial, c.filter, tree);
    // Ends the test on an error, since the next line dereferences got.
    ASSERT_TRUE(got.has_value()) << c.partial;
    EXPECT_THAT(*got, ElementsAreArray(c.want)) << c.partial;
  }
}

TEST(TargetCandidates, AFolderThatDoesNotExistIsTheLookupsError) {
  FakeTree tree;
  // CliError compares message and status, so the tree's error has to come back unchanged.
  EXPECT_EQ(target_candidates("nothing/he", TargetFilter::AnyFile, tree),
            std::unexpected(CliError{"That file does not exist", 1}));
}

TEST(UsernameCandidates, KeepOrderAndDuplicates) {
  Texts names = {"zoe", "adam", "zed", "zoe"};
  EXPECT_THAT(username_candidates("", names), ElementsAreArray(names));
  EXPECT_THAT(username_candidates("z", names), ElementsAreArray(Texts{"zoe", "zed", "zoe"}));
  EXPECT_THAT(username_candidates("Z", names), ::testing::IsEmpty());
}

}  // namespace
}  // namespace kestrelle
