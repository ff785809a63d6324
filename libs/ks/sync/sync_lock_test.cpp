#include "ks/sync/sync_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ks/core/test_support.h"

namespace ks::sync {
namespace {

namespace fs = std::filesystem;

TEST(SyncLockFile, OneHolderAtATimeAcrossDescriptionsAndProcesses) {
  test::TempDir dir;
  const std::optional<std::string> path = (dir.path / "sync.lock").string();
  {
    auto first = lock_sync_file(path);
    ASSERT_TRUE(first && *first);
    // A second open of the same file, in this process or another, is refused at once.
    auto second = lock_sync_file(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), KsErrKind::AlreadySyncing);
    EXPECT_EQ(test::in_child([&] {
                auto r = lock_sync_file(path);
                return !r && r.error().kind() == KsErrKind::AlreadySyncing ? 0 : 1;
              }),
              0);
  }
  // Closing the holder releases the lock; the file stays, empty.
  auto again = lock_sync_file(path);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE(fs::exists(*path));
  EXPECT_EQ(fs::file_size(*path), 0u);
  EXPECT_EQ(test::mode_of(*path), 0600u);
}

TEST(SyncLockFile, AHolderThatDiedLeavesNoLockAndContentIsLeftAlone) {
  test::TempDir dir;
  const std::string path = (dir.path / "sync.lock").string();
  test::write_file(path, base::as_bytes("left by an older build"));
  // The child takes the lock and ends without releasing it.
  ASSERT_EQ(test::in_child([&] {
              auto r = lock_sync_file(std::optional(path));
              return r && *r ? 0 : 1;
            }),
            0);
  auto r = lock_sync_file(std::optional(path));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(test::read_file(path), base::to_bytes("left by an older build"));
}

TEST(SyncLockFile, NoPathNoLockAndAnUnopenablePathIsTheIoError) {
  auto none = lock_sync_file(std::optional<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  test::TempDir dir;
  auto missing = lock_sync_file(std::optional((dir.path / "gone" / "sync.lock").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), KsErrKind::DiskPathInvalid);
}

}  // namespace
}  // namespace ks::sync
