#include "ks/service/paths_search.h"

#include <gtest/gtest.h>

namespace ks::service {
namespace {

TEST(SplitSearchPath, FolderPartAndLastComponent) {
  const struct {
    const char* path;
    const char* folder;
    const char* last;
  } cases[] = {{"/a/b/", "/a", "b"}, {"/a", "/", "a"},   {"a", "", "a"},
               {"///", "", ""},      {"/a/b/c.md", "/a/b", "c.md"}, {"", "", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(split_search_path(c.path), (std::pair<std::string, std::string>{c.folder,
                                                                                       c.last}))
        << c.path;
}

TEST(SearchMatchs, WholeQueryFirstThenWordsOutsideIt) {
  std::vector<bool> found(2, false);
  auto r = find_query_matches("red apple red", "red apple", {"red", "apple"}, found);
  EXPECT_EQ(r, (std::vector<SearchMatch>{{0, 9, true}, {10, 13, false}}));
  EXPECT_EQ(found, (std::vector<bool>{true, true}));

  std::vector<bool> none(2, false);
  EXPECT_TRUE(find_query_matches("green", "red apple", {"red", "apple"}, none).empty());
  EXPECT_EQ(none, (std::vector<bool>{false, false}));

  std::vector<bool> one(1, false);
  EXPECT_EQ(find_query_matches("aaaa", "x", {"aa"}, one),
            (std::vector<SearchMatch>{{0, 2, false}, {2, 4, false}}));
}

TEST(SearchResultForPath, PresentIdsOnly) {
  tree::IdMap<tree::File> files;
  const auto id = base::Uuid::new_v4();
  files[id].name = "a.md";
  auto hit = search_result_for_path(files, id, "/x/a.md");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first.name, "a.md");
  EXPECT_EQ(hit->second, "/x/a.md");
  EXPECT_EQ(search_result_for_path(files, base::Uuid::new_v4(), "/b"), std::nullopt);
}

}  // namespace
}  // namespace ks::service
