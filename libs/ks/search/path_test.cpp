#include "ks/search/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ks/core/core_db.h"
#include "ks/core/transactions.h"
#include "ks/service/files_test_support.h"
#include "ks/service/paths.h"

namespace ks::search {
namespace {

using service::testing::ServiceCore;

std::string shown(const SearchResult& r) {
  return r.parent + "|" + r.name + (r.is_folder ? "|dir" : "");
}
std::vector<std::string> shown_all(const PathSearcher& s) {
  std::vector<std::string> out;
  for (const auto& r : s.results) out.push_back(shown(r));
  return out;
}

struct SyntheticTree {
  std::vector<std::pair<base::Uuid, std::string>> paths;
  tree::IdMap<tree::File> files;

  base::Uuid add(const std::string& path, std::uint64_t last_modified = 0,
                 model::FileType type = model::file_type::Document{}) {
    tree::File f;
    f.id = base::Uuid::new_v4();
    f.file_type = path.ends_with("/") && std::holds_alternative<model::file_type::Document>(type)
                      ? model::FileType{model::file_type::Folder{}}
                      : type;
    f.last_modified = last_modified;
    files.emplace(f.id, f);
    paths.emplace_back(f.id, path);
    return f.id;
  }
};

TEST(PathSearch, OverTheCoreTreeWithPriorityAndRecency) {
  ServiceCore c;
  for (const char* p : {"/notes/", "/notes/today.md", "/notes/Tomorrow.md", "/work/plan.md"})
    ASSERT_TRUE(service::create_at_path(c.ks(), p)) << p;
  const auto today = service::get_by_path(c.ks(), "/notes/today.md");
  const auto plan = service::get_by_path(c.ks(), "/work/plan.md");
  ASSERT_TRUE(today && plan);
  // The priority list names plan, then today, then plan again: plan's last mention is latest.
  ASSERT_TRUE(core::in_write_transaction(c.ks(), [&](core::WriteTx& tx) -> Result<void> {
    auto& list = tx->table<core::kIdList10>();
    (void)list.push(plan->id);
    (void)list.push(today->id);
    (void)list.push(plan->id);
    return {};
  }));

  auto s = search::search_paths(c.blocking->core);
  ASSERT_EQ(s.results.size(), 5u);  // every file but the root
  EXPECT_EQ(shown(s.results[0]), "/work|plan.md");
  EXPECT_EQ(shown(s.results[1]), "/notes|today.md");
  for (const auto& r : s.results) {
    EXPECT_TRUE(r.fuzzy_positions.empty());
    EXPECT_NE(r.id, c.root());
  }

  update_path_pattern(s, "nts");
  EXPECT_EQ(shown(s.results.at(0)), "/|notes|dir");  // a folder: no trailing "/" in its name
  for (const char* pattern : {"/", "", "r"})
    for (update_path_pattern(s, pattern); const auto& r : s.results) EXPECT_NE(r.id, c.root());

  // Smart case: "to" finds both, "To" only the one spelled so.
  update_path_pattern(s, "notes to");
  EXPECT_EQ(s.results.size(), 2u);
  update_path_pattern(s, "notes To");
  EXPECT_EQ(shown_all(s), (std::vector<std::string>{"/notes|Tomorrow.md"}));
  EXPECT_EQ(s.results[0].fuzzy_positions,
            (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 7, 8}));  // "notes", then "To"
}

TEST(PathSearch, RepeatedAndExtendedPatterns) {
  SyntheticTree t;
  for (const char* p : {"/a/today.md", "/a/tomato.md", "/b/total.md", "/b/x.md"}) t.add(p);
  auto s = run_path_search(t.paths, t.files);
  update_path_pattern(s, "to");
  const auto first = s.results;
  EXPECT_EQ(first.size(), 3u);
  update_path_pattern(s, "to");
  EXPECT_EQ(s.results, first);
  update_path_pattern(s, "toma");
  EXPECT_EQ(shown_all(s), (std::vector<std::string>{"/a|tomato.md"}));
  // Shortening is not an extension: everything is looked at again.
  update_path_pattern(s, "t");
  EXPECT_EQ(s.results.size(), 3u);
}

TEST(PathSearch, ListedPathsWithoutRecordsLinksAndTheLimit) {
  SyntheticTree t;
  const auto target = t.add("/shared/", 5);
  t.add("/link/", 4, model::file_type::Link{target});        // a link to a folder is no folder
  t.paths.emplace_back(base::Uuid::new_v4(), "/orphan.md");  // listed, but no record
  for (int i = 0; i < 150; ++i) t.add("/many/item" + std::to_string(i) + ".md", 100 + i);
  auto s = run_path_search(t.paths, t.files);
  // The empty pattern: the newest first, 100 at most.
  ASSERT_EQ(s.results.size(), kMaxPathResults);
  EXPECT_EQ(shown(s.results[0]), "/many|item149.md");
  update_path_pattern(s, "link");
  ASSERT_FALSE(s.results.empty());
  EXPECT_EQ(shown(s.results[0]), "/|link");
  EXPECT_FALSE(s.results[0].is_folder);
  update_path_pattern(s, "orphan");
  EXPECT_TRUE(s.results.empty());
  update_path_pattern(s, "item");
  ASSERT_EQ(s.results.size(), kMaxPathResults);
  // The best ranked: the shortest names tie on score and come first, in listed order.
  EXPECT_EQ(shown(s.results[0]), "/many|item0.md");
  EXPECT_EQ(shown(s.results[9]), "/many|item9.md");
}

TEST(PathSearch, AFailedListingGivesNoResultsAndNoError) {
  ServiceCore c(true, /*with_root=*/false);
  auto s = search::search_paths(c.blocking->core);
  for (const char* pattern : {"", "a", "^/"}) {
    update_path_pattern(s, pattern);
    EXPECT_TRUE(s.results.empty()) << pattern;
  }
}

}  // namespace
}  // namespace ks::search
