// A table used on its own, with a log of its own: commits write the table's payload as records,
// a second handle over the same directory catches up by replaying them, a rotated log is
// followed or rebuilt from memory, and a table without a log refuses to be asked for one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tallydb/frame.h"
#include "tallydb/test_support.h"
#include "tallydb/views/lookup.h"
#include "tallydb/views/single.h"

namespace {

using namespace tallydb;
using namespace tallydb::test_support;
namespace fs = std::filesystem;

using Names = LookupTable<std::int64_t, std::string>;

Names with_log(const fs::path& dir, bool read_only = false) {
  Names t;
  auto log = DbLog::open({.path = dir, .read_only = read_only, .create_dir = true});
  EXPECT_TRUE(log) << (log ? "" : log.error().message());
  if (log) t.set_log(std::move(*log));
  return t;
}

LockHandle lock_of(Names& t) {
  auto lock = t.log_mut().lock_db_file();
  EXPECT_TRUE(lock && *lock);
  return lock && *lock ? std::move(**lock) : LockHandle{};
}

// Another writer's rotation marker at the end of the active log.
void append_rotated(const fs::path& log) {
  Bytes rotated;
  encode_framed_entry(rotated, RotatedEntry{});
  std::ofstream(log, std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(rotated.data()),
             static_cast<std::streamsize>(rotated.size()));
}

void replay(Names& t) {
  auto r = t.replay(lock_of(t));
  ASSERT_TRUE(r) << r.error().message();
}

TEST(OwnLog, CommitsAreReplayedByAnotherHandleAndEmptyCommitsWriteNothing) {
  TempDir dir;
  Names writer = with_log(dir.path);
  Names reader = with_log(dir.path);
  replay(writer);
  ASSERT_TRUE(writer.insert(1, "one"));
  ASSERT_TRUE(writer.insert(2, "two"));
  ASSERT_TRUE(writer.commit(1));
  const auto size_after_one = fs::file_size(writer.log().path());
  ASSERT_TRUE(writer.commit(2));  // nothing pending: no record, no new sequence number
  EXPECT_EQ(fs::file_size(writer.log().path()), size_after_one);
  EXPECT_EQ(writer.log().seq(), 1u);
  ASSERT_TRUE(writer.remove(1));
  ASSERT_TRUE(writer.commit(2));

  replay(reader);
  EXPECT_EQ(reader.get().size(), 1u);
  EXPECT_EQ(reader.get().at(2), "two");
  EXPECT_EQ(reader.last_modified(), 2u);
  EXPECT_EQ(reader.log().seq(), 2u);
  replay(reader);  // nothing new: the same content
  EXPECT_EQ(reader.get().size(), 1u);
}

TEST(OwnLog, AnOlderRecordAfterANewerOneIsOutOfOrder) {
  TempDir dir;
  {
    Names t = with_log(dir.path);
    ASSERT_TRUE(t.insert(1, "a"));
    ASSERT_TRUE(t.commit(5));
    ASSERT_TRUE(t.insert(2, "b"));
    ASSERT_TRUE(t.commit(3));  // a caller's mistake the log keeps
  }
  Names t = with_log(dir.path);
  auto r = t.replay(lock_of(t));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DbError{db_error::OutOfOrderSequence{5, 3}}));
}

TEST(OwnLog, ARotatedLogIsRebuiltFromMemoryWhenItHasNoSuccessor) {
  TempDir dir;
  Names t = with_log(dir.path);
  ASSERT_TRUE(t.insert(7, "seven"));
  ASSERT_TRUE(t.commit(1));
  replay(t);
  append_rotated(t.log().path());
  replay(t);
  EXPECT_EQ(t.log().path(), dir.path / "db.1.log");
  Names fresh = with_log(dir.path);
  replay(fresh);
  EXPECT_EQ(fresh.get().at(7), "seven");

  // Changes not yet committed cannot be carried into a rebuilt log.
  ASSERT_TRUE(t.insert(8, "eight"));
  append_rotated(t.log().path());
  auto r = t.replay(lock_of(t));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<db_error::Poisoned>());
  auto again = t.commit(2);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<db_error::Poisoned>());
}

TEST(OwnLogDeathTest, ATableWithoutALogStopsTheProgramWhenAskedForIt) {
  Names t;
  EXPECT_DEATH((void)t.log(), "view has no initialized log");
  EXPECT_DEATH((void)t.commit(1), "view has no initialized log");
  EXPECT_DEATH((void)t.replay(LockHandle{}), "view has no initialized log");
}

}  // namespace
