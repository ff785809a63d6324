/*
 * Runs LegacyDb against small logs written as hex into temporary directories. The tests cover
 * splitting, stamp checks, conversion of the unstamped form and the lock, and compare the files
 * afterwards to show what opening and reading changed on disk. Handles are scoped with care,
 * because an open one keeps its log locked.
 */
#include "tallydb/legacy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include "tallydb/test_support.h"

namespace {

using namespace tallydb::test_support;

using namespace tallydb;
namespace fs = std::filesystem;

// Bodies are copied out as hex because the records are views into the local bytes. It reads from
// the descriptor's offset, so it is called once for each opened log.
std::vector<std::pair<int, std::string>> records_of(LegacyDb& db) {
  auto bytes = db.read_log();
  EXPECT_TRUE(bytes);
  auto recs = db.split_records(*bytes);
  EXPECT_TRUE(recs);
  std::vector<std::pair<int, std::string>> out;
  for (const auto& r : *recs) out.emplace_back(r.table_id, base::to_hex(r.body));
  return out;
}

TEST(LegacyLog, OpensAndSplitsHandBuiltLogs) {
  using Records = std::vector<std::pair<int, std::string>>;
  struct Case {
    std::string_view name;
    std::string_view file;
    Records records;
    bool incomplete;
  };
  // The skipped header announces five bytes, yet the record right behind it must still appear. The
  // two incomplete cases differ in where the file stops: inside the body (9 announced, 2 there) or
  // inside the five-byte header. The last case has a flag byte of 07, which must not stop the
  // open.
  const Case cases[] = {
      {"stamp only", "0100", {}, false},
      {"two records",
       "0100"
       "0300000002aabb"
       "05000000010c",
       {{3, "aabb"}, {5, "0c"}},
       false},
      {"header skipped alone",
       "0100"
       "0000000005"
       "0300000001ff",
       {{3, "ff"}},
       false},
      {"last record runs past the end",
       "0100"
       "0300000001ff"
       "0400000009aabb",
       {{3, "ff"}},
       true},
      {"short header",
       "0100"
       "0300000001ff"
       "0400",
       {{3, "ff"}},
       true},
      {"flag byte kept",
       "0107"
       "0100000000",
       {{1, ""}},
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_hex_file(dir.path / "CoreV4.db", c.file);
    auto db = LegacyDb::open({dir.path, "CoreV4"});
    ASSERT_TRUE(db) << c.name << ": " << db.error().message();
    EXPECT_EQ(records_of(*db), c.records) << c.name;
    EXPECT_EQ(db->last_record_incomplete(), c.incomplete) << c.name;
    EXPECT_EQ(base::to_hex(read_file(dir.path / "CoreV4.db")), c.file) << "nothing is cut";
  }
}

TEST(LegacyLog, Stamps) {
  TempDir dir;
  write_hex_file(dir.path / "CoreV4.db", "");
  {
    // The inner scope closes the handle and its lock before the file is rewritten and opened
    // again; flock also conflicts between two opens in one process.
    auto db = LegacyDb::open({dir.path, "CoreV4"});
    ASSERT_TRUE(db);
    EXPECT_TRUE(records_of(*db).empty());
  }
  EXPECT_EQ(base::to_hex(read_file(dir.path / "CoreV4.db")), "0100");

  // One byte is too short for a stamp, while an empty file, tested above, is accepted and stamped.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"01", "unexpected error: Unexpected amount of bytes read from log stamp"},
      {"0200", "unexpected error: unexpected log format version found"},
  };
  for (auto [file, text] : bad) {
    write_hex_file(dir.path / "CoreV4.db", file);
    auto db = LegacyDb::open({dir.path, "CoreV4"});
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), text);
  }
  EXPECT_EQ(base::debug_string(LegacyDbError::unexpected("x")), "Unexpected(\"x\")");
  TempDir empty;
  auto missing = LegacyDb::open({empty.path, "CoreV4"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "io error: No such file or directory (os error 2)");
}

TEST(LegacyLog, ConvertsTheOldestForm) {
  TempDir dir;
  write_hex_file(dir.path / "CoreV4", "0300000001ff");
  // The bytes "dead" stand for a leftover of an interrupted conversion, which must not reach the
  // new log.
  write_hex_file(dir.path / "CoreV4.db.migration", "dead");
  {
    auto db = LegacyDb::open({dir.path, "CoreV4"});
    ASSERT_TRUE(db);
    EXPECT_EQ(records_of(*db), (std::vector<std::pair<int, std::string>>{{3, "ff"}}));
  }
  // The stamp 0100, then the six original bytes unchanged.
  EXPECT_EQ(base::to_hex(read_file(dir.path / "CoreV4.db")), "01000300000001ff");
  EXPECT_FALSE(fs::exists(dir.path / "CoreV4"));
  EXPECT_FALSE(fs::exists(dir.path / "CoreV4.db.migration"));

  // Both present: the oldest is neither read nor removed.
  write_hex_file(dir.path / "CoreV4", "0500000001aa");
  auto db = LegacyDb::open({dir.path, "CoreV4"});
  ASSERT_TRUE(db);
  EXPECT_EQ(records_of(*db), (std::vector<std::pair<int, std::string>>{{3, "ff"}}));
  EXPECT_TRUE(fs::exists(dir.path / "CoreV4"));
}

TEST(LegacyLog, ALockedLogFailsAtOnce) {
  TempDir dir;
  write_hex_file(dir.path / "CoreV4.db", "0100");
  auto first = LegacyDb::open({dir.path, "CoreV4"});
  ASSERT_TRUE(first);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child inherits the parent's descriptor, but its own open makes a new file description,
    // and flock conflicts between the two. The outcome travels in the exit status, and _exit keeps
    // the child from running the parent's exit handlers.
    auto second = LegacyDb::open({dir.path, "CoreV4"});
    ::_exit(!second && second.error().message().starts_with("io error: ") ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after a normal exit, so a child ended by a signal fails the
  // test as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
