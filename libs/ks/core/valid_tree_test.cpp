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
    // A new process knows no tree of its own; the digest alone speaks for the tree here.
    tree::forget_valid_trees();
    forget_tree_marks();
    fs::remove(first.dir.path / kCoreDbDirName / kValidAtName);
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

// The length of the log a commit left marked valid: the next process's first change over it is
// examined near itself with no digest of the tree (the digest's file is removed in every case,
// so only the mark can spare the whole check). Whatever the log gained since, a mark that is
// torn, foreign, of another user or older than the log (a crash between the log's write and
// the mark's) costs one whole check with the whole check's answer: a rule another program
// broke in the tables meanwhile refuses the change, as it would with no mark at all.
TEST(ValidTree, AMarkedLengthOfTheLogSparesTheWholeCheckOnlyWhereTheLogStandsThere) {
  using Change = std::function<void(service::testing::ServiceCore& first, const fs::path& mark)>;
  const auto write_raw = [](service::testing::ServiceCore& first, auto&& body) {
    ASSERT_TRUE(core::in_write_transaction(first.ks(), [&](core::WriteTx& tx) -> Result<void> {
      body(tx);
      return {};
    }));
  };
  const struct {
    const char* name;
    Change change;
    bool near;
    bool passes = true;
  } cases[] = {
      {"as the last process left it", [](auto&, const fs::path&) {}, true},
      {"after commits that grew the log well past its first window",
       [](auto& first, const fs::path&) {
         for (int i = 0; i < 40; ++i)
           ASSERT_TRUE(service::create_file(first.ks(), "m" + std::to_string(i), first.root(),
                                            model::file_type::Folder{}));
       },
       true},
      {"after a commit that changed no file",
       [&](auto& first, const fs::path&) {
         write_raw(first, [](core::WriteTx& tx) { (void)tx->table<kLastSynced>().set(42); });
       },
       true},
      {"removed", [](auto&, const fs::path& f) { fs::remove(f); }, false},
      {"a byte of it flipped",
       [](auto&, const fs::path& f) {
         auto b = test::read_file(f);
         b[25] ^= 0x01;
         test::write_file(f, b);
       },
       false},
      {"cut short", [](auto&, const fs::path& f) { fs::resize_file(f, 30); }, false},
      {"a FIFO in its place",
       [](auto&, const fs::path& f) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       false},
      {"left by the commit before the last",
       [](auto& first, const fs::path& f) {
         const auto older = test::read_file(f);
         ASSERT_TRUE(service::create_file(first.ks(), "c", first.root(),
                                          model::file_type::Folder{}));
         test::write_file(f, older);
       },
       false},
      {"written for another user",
       [](auto& first, const fs::path&) {
         auto& bob = first.fx.user("bob");
         auto tx = core::ro_transaction(first.ks());
         mark_tree_valid(tx.db(), bob.pk);
       },
       false},
      {"of another data directory",
       [](auto&, const fs::path& f) {
         service::testing::ServiceCore other;
         ASSERT_TRUE(service::create_file(other.ks(), "a", other.root(),
                                          model::file_type::Folder{}));
         fs::copy_file(other.dir.path / kCoreDbDirName / kValidAtName, f,
                       fs::copy_options::overwrite_existing);
       },
       false},
      {"another program added a file since",
       [&](auto& first, const fs::path&) {
         const auto d = first.fx.add(first.root(), "d", model::file_type::Folder{});
         write_raw(first, [&](core::WriteTx& tx) {
           (void)tx->table<kBaseMetadata>().insert(d, *first.fx.meta(d));
         });
       },
       false},
      {"another program broke a rule since",
       [&](auto& first, const fs::path&) {
         // A second live "a" in the root: the name rule fails for the whole tree.
         const auto twin = first.fx.add(first.root(), "a", model::file_type::Folder{});
         write_raw(first, [&](core::WriteTx& tx) {
           (void)tx->table<kBaseMetadata>().insert(twin, *first.fx.meta(twin));
         });
       },
       false, false},
  };
  for (const auto& c : cases) {
    service::testing::ServiceCore first;
    ASSERT_TRUE(service::create_file(first.ks(), "a", first.root(), model::file_type::Folder{}))
        << c.name;
    const fs::path db_dir = first.dir.path / kCoreDbDirName;
    const fs::path mark = db_dir / kValidAtName;
    ASSERT_TRUE(fs::exists(mark)) << c.name;
    c.change(first, mark);
    fs::remove(db_dir / kValidTreeName);
    // A new process knows no tree and no mark of its own.
    tree::forget_valid_trees();
    forget_tree_marks();
    Config config;
    config.writeable_path = first.dir.str();
    auto next = start::init_blocking(config, {.status = false});
    ASSERT_TRUE(next) << c.name;
    const auto before = tree::validation_counts();
    auto made = service::create_file(next->core, "b", first.root(), model::file_type::Folder{});
    EXPECT_EQ(static_cast<bool>(made), c.passes) << c.name;
    const auto after = tree::validation_counts();
    EXPECT_EQ(after.near - before.near, c.near ? 1u : 0u) << c.name;
    EXPECT_EQ(after.whole - before.whole, c.near ? 0u : 1u) << c.name;
    if (!c.passes) continue;
    // The change left its own length marked: the one after it is near again, in this process
    // and in the next.
    ASSERT_TRUE(service::create_file(next->core, "e", first.root(), model::file_type::Folder{}))
        << c.name;
    forget_tree_marks();
    tree::forget_valid_trees();
    fs::remove(db_dir / kValidTreeName);
    const auto third = tree::validation_counts();
    ASSERT_TRUE(service::delete_file(next->core, made->id)) << c.name;
    EXPECT_EQ(tree::validation_counts().near - third.near, 1u) << c.name;
    EXPECT_EQ(tree::validation_counts().whole - third.whole, 0u) << c.name;
  }
}

// In one long-lived core (the drive's): a change by another core on the same data directory
// makes the next change of this one take the whole check, which refuses it when that change
// broke a rule, however recently this core marked its own tree.
TEST(ValidTree, AnotherCoresWriteIsCheckedWholeByALongLivedOne) {
  service::testing::ServiceCore first;
  ASSERT_TRUE(service::create_file(first.ks(), "a", first.root(), model::file_type::Folder{}));
  ASSERT_TRUE(service::create_file(first.ks(), "b", first.root(), model::file_type::Folder{}));
  Config config;
  config.writeable_path = first.dir.str();
  auto other = start::init_blocking(config, {.status = false});
  ASSERT_TRUE(other);
  const auto twin = first.fx.add(first.root(), "a", model::file_type::Folder{});
  ASSERT_TRUE(core::in_write_transaction(other->core, [&](core::WriteTx& tx) -> Result<void> {
    (void)tx->table<kBaseMetadata>().insert(twin, *first.fx.meta(twin));
    return {};
  }));
  tree::forget_valid_trees();
  const auto before = tree::validation_counts();
  EXPECT_FALSE(service::create_file(first.ks(), "c", first.root(), model::file_type::Folder{}));
  EXPECT_EQ(tree::validation_counts().whole - before.whole, 1u);
  EXPECT_EQ(tree::validation_counts().near - before.near, 0u);
}

// The index a long-lived core keeps between its changes describes the tables it was kept for and
// nothing else: after another core's write it is built again from the tables, so a name that
// write took is seen taken by the next change examined near itself.
TEST(ValidTree, TheKeptIndexFollowsWritesItDidNotMake) {
  service::testing::ServiceCore first;
  const auto root = first.root();
  const auto counts = [] { return tree::validation_counts(); };
  // The first change is examined by a pass, the second builds the index, the third uses it.
  for (const char* name : {"a", "b", "c"})
    ASSERT_TRUE(service::create_file(first.ks(), name, root, model::file_type::Folder{})) << name;
  Config config;
  config.writeable_path = first.dir.str();
  auto other = start::init_blocking(config, {.status = false});
  ASSERT_TRUE(other);
  const auto x = first.fx.add(root, "x", model::file_type::Folder{});
  ASSERT_TRUE(core::in_write_transaction(other->core, [&](core::WriteTx& tx) -> Result<void> {
    (void)tx->table<kBaseMetadata>().insert(x, *first.fx.meta(x));
    return {};
  }));
  // Checked whole (the log grew past the mark), and the index built again.
  auto before = counts();
  ASSERT_TRUE(service::create_file(first.ks(), "d", root, model::file_type::Folder{}));
  EXPECT_EQ(counts().whole - before.whole, 1u);
  // Near the change, with the index: "x" is taken, "y" is free; a rename onto a taken name and
  // a deletion are judged the same way.
  before = counts();
  EXPECT_FALSE(service::create_file(first.ks(), "x", root, model::file_type::Folder{}));
  auto y = service::create_file(first.ks(), "y", root, model::file_type::Folder{});
  ASSERT_TRUE(y);
  EXPECT_FALSE(service::rename_file(first.ks(), y->id, "a"));
  ASSERT_TRUE(service::rename_file(first.ks(), y->id, "z"));
  ASSERT_TRUE(service::create_file(first.ks(), "under z", y->id, model::file_type::Folder{}));
  ASSERT_TRUE(service::delete_file(first.ks(), y->id));
  ASSERT_TRUE(service::create_file(first.ks(), "z", root, model::file_type::Folder{}));
  EXPECT_FALSE(service::create_file(first.ks(), "z", root, model::file_type::Folder{}));
  const auto after = counts();
  // The refusals are the whole check's; every change that passed was decided near itself.
  EXPECT_EQ(after.near - before.near, 5u);
  // A raw write of this core's own drops the index too: a name it takes is seen.
  const auto w = first.fx.add(root, "w", model::file_type::Folder{});
  first.store({w});
  EXPECT_FALSE(service::create_file(first.ks(), "w", root, model::file_type::Folder{}));
  ASSERT_TRUE(service::create_file(first.ks(), "v", root, model::file_type::Folder{}));
  EXPECT_FALSE(service::create_file(first.ks(), "w", root, model::file_type::Folder{}));
}

}  // namespace
}  // namespace ks::core
