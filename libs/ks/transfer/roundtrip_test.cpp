// Export then import: random small trees written to disk by one account and read back by another
// give the same paths and contents.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "ks/core/ks.h"
#include "ks/service/files_test_support.h"
#include "ks/transfer/export.h"
#include "ks/transfer/import.h"
#include "ks/transfer/transfer_test_support.h"

namespace ks::transfer {
namespace {

using service::testing::ServiceCore;
using testing::disk_snapshot;
using testing::DiskDir;
using testing::make_document;
using testing::make_folder;
using testing::tree_snapshot;

// Names as users write them: spaces, accents, other scripts, punctuation; never a leading "."
// (hidden on disk, so never imported).
std::string random_name(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {"a", "Z", "9", " ", "é", "日本", "-", "#",
                                                  "note", ".md", "(1)", "ß", "🙂", "_"};
  std::uniform_int_distribution<std::size_t> count(1, 4), pick(0, pieces.size() - 1);
  std::string out;
  const std::size_t n = count(rng);
  for (std::size_t i = 0; i < n; ++i) out += pieces[pick(rng)];
  // Of the pieces only ".md" starts with a dot, so drawing ".md" and then "9" gives "x.md9".
  if (out.front() == '.') out.insert(0, "x");
  return out;
}

// Kinds 2 and 3 both fall to the text case, so about half the contents are text, a quarter are raw
// bytes that need not be valid UTF-8, and a quarter are plainly empty.
std::string random_content(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 3), byte(0, 255), len(0, 3000);
  switch (kind(rng)) {
    case 0:
      return "";
    case 1: {
      std::string s(static_cast<std::size_t>(len(rng)), '\0');
      for (auto& ch : s) ch = static_cast<char>(byte(rng));
      return s;
    }
    default: {
      std::string s;
      // Gives 0 to 60 lines; a draw of 49 gives none, so this case can return empty content too.
      const int lines = len(rng) / 50;
      for (int i = 0; i < lines; ++i) s += "line " + std::to_string(i) + " of text\n";
      return s;
    }
  }
}

// Folders are made only at depths 0 to 2, so a call at depth 3 adds documents alone and the
// recursion ends.
void fill(const core::Ks& core, std::mt19937& rng, const base::Uuid& folder, int depth) {
  std::uniform_int_distribution<int> count(0, 4), coin(0, 2);
  std::set<std::string> used;
  const int n = count(rng);
  for (int i = 0; i < n; ++i) {
    std::string name = random_name(rng);
    // The set covers one folder: a repeated name is skipped there, leaving fewer than `n` items,
    // but may recur in another folder.
    if (!used.insert(name).second) continue;
    if (depth < 3 && coin(rng) == 0)
      fill(core, rng, make_folder(core, folder, name).id, depth + 1);
    else
      make_document(core, folder, name, random_content(rng));
  }
}

TEST(ExportImportRoundTrip, RandomTreesComeBackWithTheSamePathsAndContents) {
  // One generator runs through all the rounds, so each draws a new tree, while the fixed seed
  // makes a failing round repeatable with the same standard library.
  std::mt19937 rng(28);
  std::size_t items = 0;
  for (int round = 0; round < 6; ++round) {
    ServiceCore from;
    ServiceCore to;
    auto top = make_folder(from.ks(), from.root(), "T" + std::to_string(round));
    fill(from.ks(), rng, top.id, 0);
    const auto original = tree_snapshot(from.ks(), "/" + top.name);
    items += original.size();

    DiskDir d;
    const auto out = d.folder("out");
    ASSERT_TRUE(export_file(from.ks(), top.id, out, false)) << round;
    ASSERT_TRUE(import_files(to.ks(), {out / top.name}, to.root(), {})) << round;

    EXPECT_EQ(tree_snapshot(to.ks(), "/" + top.name), original) << round;
    // Comparing the disk as well tells a bad export from a bad import.
    EXPECT_EQ(disk_snapshot(out / top.name), original) << round;
  }
  // A failed listing gives an empty snapshot, and empty maps compare equal, so the rounds alone
  // could pass on nothing.
  EXPECT_GT(items, 30u);  // the seed gives trees with something in them
}

}  // namespace
}  // namespace ks::transfer
