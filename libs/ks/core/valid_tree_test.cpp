#include "ks/core/valid_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "ks/service/files.h"
#include "ks/service/files_test_support.h"
#include "ks/tree/validate_known.h"

namespace ks::core {
namespace {

namespace fs = std::filesystem;

// What the first change of a new process over the same data directory costs: the valid tree
// the last one left beside the database lets it be examined near itself; a file that names
// another tree, or none that reads, costs one whole validation, and the answer is the same.
TEST(ValidTree, TheNextProcessExaminesItsFirstChangeNearItself) {
  const struct {
    const char* name;
    std::function<void(const fs::path& file)> change;
    bool near;
  } cases[] = {
      {"as the last process left it", [](const fs::path&) {}, true},
      {"removed", [](const fs::path& f) { fs::remove(f); }, false},
      {"a byte of it flipped",
       [](const fs::path& f) {
         auto b = test::read_file(f);
         b[30] ^= 0x01;
         test::write_file(f, b);
       },
       false},
      {"cut short", [](const fs::path& f) { fs::resize_file(f, 40); }, false},
      // Used to hold the first write of the next process (and every one after) for ever.
      {"a FIFO in its place",
       [](const fs::path& f) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       false},
      {"a folder in its place",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       false},
  };
  for (const auto& c : cases) {
    service::testing::ServiceCore first;
    ASSERT_TRUE(service::create_file(first.ks(), "a", first.root(), model::file_type::Folder{}))
        << c.name;
    const fs::path file = first.dir.path / kCoreDbDirName / kValidTreeName;
    ASSERT_TRUE(fs::exists(file)) << c.name;
    c.change(file);
    // A new process knows no tree of its own.
    tree::forget_valid_trees();
    Config config;
    config.writeable_path = first.dir.str();
    auto next = start::init_blocking(config, {.status = false});
    ASSERT_TRUE(next) << c.name;
    const auto before = tree::validation_counts();
    ASSERT_TRUE(service::create_file(next->core, "b", first.root(), model::file_type::Folder{}))
        << c.name;
    const auto after = tree::validation_counts();
    EXPECT_EQ(after.near - before.near, c.near ? 1u : 0u) << c.name;
    EXPECT_EQ(after.whole - before.whole, c.near ? 0u : 1u) << c.name;
    // A change that breaks a rule is refused either way.
    auto twice = service::create_file(next->core, "b", first.root(), model::file_type::Folder{});
    EXPECT_FALSE(twice) << c.name;
    // What stood there is set aside, and the file is written again.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.name;
  }
}

}  // namespace
}  // namespace ks::core
