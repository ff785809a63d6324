#include "tallydb/schema.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tallydb/tables_cache.h"
#include "tallydb/test_support.h"
#include "tallydb/views/list.h"
#include "tallydb/views/lookup.h"
#include "tallydb/views/single.h"

namespace {

using namespace tallydb::test_support;

using namespace tallydb;
using base::Uuid;
namespace fs = std::filesystem;

using Db = Schema<SingleTable<std::int64_t>, LookupTable<Uuid, std::string>, ListTable<Uuid>>;

// One framed log record holding the given events.
Bytes record(std::uint64_t seq, const std::vector<Event>& events) {
  Bytes payload;
  for (const auto& e : events) encode_framed_event(payload, e);
  Bytes out;
  encode_framed_entry(out, EventsEntry{seq, payload});
  return out;
}
Bytes single_value(std::int64_t v) {
  return base::codec::encode_varint(std::optional<std::int64_t>{v});
}

Db open_db(const fs::path& dir, bool read_only = false) {
  auto db = Db::open({.path = dir, .read_only = read_only});
  EXPECT_TRUE(db) << (db ? "" : db.error().message());
  return std::move(*db);
}

std::uint64_t set_counter(Db& db, std::int64_t v) {
  auto tx = db.begin_transaction();
  EXPECT_TRUE(tx) << (tx ? "" : tx.error().message());
  EXPECT_TRUE(db.table<0>().set(v));
  auto seq = db.commit_transaction(std::move(*tx));
  EXPECT_TRUE(seq) << (seq ? "" : seq.error().message());
  return seq.value_or(0);
}

// Runs `fn` in a child process and returns its exit status (0 when fn returned true).
template <class Fn>
int in_child(Fn&& fn) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Routes the engine's warnings into a list for the test's scope.
struct CapturedWarnings {
  std::vector<std::string> lines;
  CapturedWarnings() {
    set_warning_sink([this](std::string_view s) { lines.emplace_back(s); });
  }
  ~CapturedWarnings() { set_warning_sink(nullptr); }
};

TEST(Schema, TransactionsNumberRecordsAndEmptyCommitsWriteNothing) {
  TempDir dir;
  Db db = open_db(dir.path);
  const fs::path log = dir.path / "db.0.log";
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log), 0u);

  auto empty = db.begin_transaction();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->seq, 1u);
  EXPECT_EQ(db.commit_transaction(std::move(*empty)).value(), 0u);
  EXPECT_EQ(fs::file_size(log), 0u);

  // Tables 2 and 0 change: one record, events in table order.
  auto tx = db.begin_transaction();
  ASSERT_EQ(tx->seq, 1u);
  ASSERT_TRUE(db.table<2>().push(id(1)));
  ASSERT_TRUE(db.table<0>().set(5));
  EXPECT_EQ(db.commit_transaction(std::move(*tx)).value(), 1u);
  Bytes list_payload;
  write_frame(list_payload, [&](base::codec::VarintWriter& w) { encode_diff<0>(w, id(1)); });
  EXPECT_EQ(read_file(log),
            record(1, {{0, std::nullopt, single_value(5)}, {2, std::nullopt, list_payload}}));
  EXPECT_EQ(db.last_modified(), 1u);
  EXPECT_EQ(db.table<0>().last_modified(), 1u);
  EXPECT_EQ(db.table<1>().last_modified(), 0u);

  Db again = open_db(dir.path);
  EXPECT_EQ(again.table<0>().get(), 5);
  EXPECT_EQ(again.table<2>().get(), std::vector<Uuid>{id(1)});
  EXPECT_EQ(again.log().seq(), 1u);
  EXPECT_EQ(again.log().take_discarded(), std::nullopt);
}

TEST(Schema, FilesArePrivate) {
  TempDir dir;
  const fs::path db_dir = dir.path / "a" / "CoreV5";
  auto db = Db::open({.path = db_dir, .create_dir = true});
  ASSERT_TRUE(db);
  set_counter(*db, 1);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(db_dir), 0700u);
  EXPECT_EQ(mode(dir.path / "a"), 0700u);
  EXPECT_EQ(mode(db_dir / "db.0.log"), 0600u);
  EXPECT_EQ(mode(db_dir / "db.lock"), 0600u);

  // Without create_dir a missing directory is an error, not a silent creation.
  auto missing = Db::open({.path = dir.path / "nope"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<db_error::Io>());
}

TEST(Schema, AbortDropsPendingChangesAndRestoresTables) {
  TempDir dir;
  Db db = open_db(dir.path);
  {
    auto tx = db.begin_transaction();
    ASSERT_TRUE(db.table<0>().set(1));
    ASSERT_TRUE(db.table<1>().insert(id(1), "one"));
    ASSERT_TRUE(db.table<1>().insert(id(2), "two"));
    ASSERT_TRUE(db.table<2>().push(id(1)));
    ASSERT_TRUE(db.commit_transaction(std::move(*tx)));
  }
  const Bytes log_before = read_file(dir.path / "db.0.log");

  auto tx = db.begin_transaction();
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->seq, 2u);
  ASSERT_TRUE(db.table<0>().set(2));
  ASSERT_TRUE(db.table<1>().insert(id(1), "uno"));
  ASSERT_TRUE(db.table<1>().remove(id(2)));
  ASSERT_TRUE(db.table<1>().clear());
  ASSERT_TRUE(db.table<1>().insert(id(3), "three"));
  ASSERT_TRUE(db.table<2>().push(id(2)));
  ASSERT_TRUE(db.abort_transaction(std::move(*tx)));

  EXPECT_EQ(db.table<0>().get(), 1);
  EXPECT_EQ(db.table<1>().get().size(), 2u);
  EXPECT_EQ(*db.table<1>().get(id(1)), "one");
  EXPECT_EQ(*db.table<1>().get(id(2)), "two");
  EXPECT_EQ(db.table<2>().get(), std::vector<Uuid>{id(1)});
  EXPECT_EQ(read_file(dir.path / "db.0.log"), log_before);

  // The schema stays healthy and hands out the same number again.
  auto next = db.begin_transaction();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 2u);
  ASSERT_TRUE(db.commit_transaction(std::move(*next)));
}

TEST(Schema, HandleDroppedWithWritesPoisons) {
  TempDir dir;
  Db db = open_db(dir.path);
  {
    auto tx = db.begin_transaction();
    ASSERT_TRUE(tx);
  }  // no writes: healthy
  {
    auto tx = db.begin_transaction();
    ASSERT_TRUE(tx);
    EXPECT_EQ(tx->seq, 1u);
    ASSERT_TRUE(db.table<0>().set(1));
  }
  for (int i = 0; i < 2; ++i) {
    auto tx = db.begin_transaction();
    ASSERT_FALSE(tx);
    EXPECT_TRUE(tx.error().is<db_error::Poisoned>());
  }
  EXPECT_EQ(fs::file_size(dir.path / "db.0.log"), 0u);
  Db reopened = open_db(dir.path);
  EXPECT_EQ(reopened.table<0>().get(), std::nullopt);
  EXPECT_TRUE(reopened.begin_transaction());
}

TEST(Schema, ReadOnly) {
  TempDir dir;
  auto none = Db::open({.path = dir.path, .read_only = true});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<db_error::Io>());
  {
    Db rw = open_db(dir.path);
    set_counter(rw, 3);
  }
  fs::remove(dir.path / "db.lock");
  Db ro = open_db(dir.path, true);
  EXPECT_EQ(ro.table<0>().get(), 3);
  auto tx = ro.begin_transaction();
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().is<db_error::ReadOnly>());
  EXPECT_FALSE(fs::exists(dir.path / "db.lock"));
}

TEST(Schema, ReplayRules) {
  struct Case {
    std::string_view name;
    std::vector<Bytes> records;
    std::string_view error;  // empty: opens
    std::int64_t value = 0;
  };
  const std::vector<Case> cases = {
      {"equal seq",
       {record(1, {{0, std::nullopt, single_value(1)}}),
        record(1, {{0, std::nullopt, single_value(2)}})},
       "OutOfOrderSequence { current: 1, found: 1 }"},
      {"equal seq at the start of a log is the snapshot's own",
       {record(0, {{0, std::nullopt, single_value(1)}}),
        record(1, {{0, std::nullopt, single_value(2)}})},
       "",
       2},
      {"lower seq",
       {record(9, {{0, std::nullopt, single_value(1)}}),
        record(4, {{0, std::nullopt, single_value(2)}})},
       "OutOfOrderSequence { current: 9, found: 4 }"},
      {"unknown table",
       {record(1, {{3, std::nullopt, single_value(1)}})},
       "UnknownTable { table_id: 3 }"},
      {"bad single payload",
       {record(1, {{0, std::nullopt, *base::from_hex("010a00")}})},
       "TrailingBytes { remaining_bytes: 1 }"},
      {"record with a byte over",
       {*base::from_hex("000000000000000400010000")},
       "TrailingBytes { remaining_bytes: 1 }"},
      {"empty events record", {record(3, {})}, "", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Bytes log;
    for (const auto& r : c.records) log.insert(log.end(), r.begin(), r.end());
    write_file(dir.path / "db.0.log", log);
    auto db = Db::open({.path = dir.path});
    if (c.error.empty()) {
      ASSERT_TRUE(db) << c.name << ": " << db.error().message();
      EXPECT_EQ(db->table<0>().get().value_or(0), c.value) << c.name;
    } else {
      ASSERT_FALSE(db) << c.name;
      EXPECT_EQ(base::debug_string(db.error()), c.error) << c.name;
      EXPECT_EQ(read_file(dir.path / "db.0.log"), log) << c.name << ": nothing is cut";
      // The failing record is always the last one.
      EXPECT_EQ(db.error().offset, log.size() - c.records.back().size()) << c.name;
    }
  }
}

TEST(Schema, EventLastModifiedIsKept) {
  TempDir dir;
  write_file(dir.path / "db.0.log", record(12, {{0, 7, single_value(1)}, {1, std::nullopt, {}}}));
  Db db = open_db(dir.path);
  EXPECT_EQ(db.table<0>().last_modified(), 7u);
  EXPECT_EQ(db.table<1>().last_modified(), 12u);
  EXPECT_EQ(db.last_modified(), 12u);
  EXPECT_EQ(db.begin_transaction()->seq, 13u);
}

TEST(Schema, SequenceExhaustedLeavesTheSchemaHealthy) {
  TempDir dir;
  write_file(dir.path / "db.0.log", record(UINT64_MAX, {}));
  Db db = open_db(dir.path);
  for (int i = 0; i < 2; ++i) {
    auto tx = db.begin_transaction();
    ASSERT_FALSE(tx);
    EXPECT_TRUE(tx.error().is<db_error::SequenceExhausted>());
  }
  // The lock was given back.
  int fd = ::open((dir.path / "db.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// Every way of cutting the last record short: the records before it survive, the file is cut
// back to them, the count says how much was cut and the cut bytes are kept aside.
TEST(Schema, TornTailAtEveryOffsetOfTheLastRecord) {
  Bytes whole;
  std::size_t last_start = 0;
  {
    TempDir dir;
    Db db = open_db(dir.path);
    set_counter(db, 1);
    set_counter(db, 2);
    last_start = fs::file_size(dir.path / "db.0.log");
    set_counter(db, 3);
    whole = read_file(dir.path / "db.0.log");
  }
  for (std::size_t cut = 1; cut < whole.size() - last_start; ++cut) {
    TempDir dir;
    CapturedWarnings warnings;
    const Bytes torn(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
    const std::size_t tail = torn.size() - last_start;
    write_file(dir.path / "db.0.log", torn);

    {
      Db ro = open_db(dir.path, true);
      EXPECT_EQ(ro.table<0>().get(), 2);
      EXPECT_EQ(read_file(dir.path / "db.0.log"), torn) << "read-only never cuts";
    }
    Db db = open_db(dir.path);
    EXPECT_EQ(db.table<0>().get(), 2) << cut;
    EXPECT_EQ(db.log().seq(), 2u);
    EXPECT_EQ(fs::file_size(dir.path / "db.0.log"), last_start);
    EXPECT_EQ(db.log().take_discarded(), tail);
    EXPECT_EQ(db.log().take_discarded(), std::nullopt);
    const fs::path aside = dir.path / ("db.0.log." + std::to_string(last_start) + ".corrupt");
    EXPECT_EQ(read_file(aside),
              Bytes(torn.begin() + static_cast<std::ptrdiff_t>(last_start), torn.end()));
    ASSERT_EQ(warnings.lines.size(), 1u);
    EXPECT_NE(warnings.lines[0].find(std::to_string(tail) + " bytes"), std::string::npos);

    // The next transaction lands where the torn record was.
    EXPECT_EQ(set_counter(db, 4), 3u);
    Db again = open_db(dir.path);
    EXPECT_EQ(again.table<0>().get(), 4);
  }
}

// The bytes of a log of three counter records whose last one is cut short, and where the torn
// record starts.
std::pair<Bytes, std::size_t> log_with_torn_tail() {
  TempDir dir;
  Db db = open_db(dir.path);
  set_counter(db, 1);
  set_counter(db, 2);
  const std::size_t last_start = fs::file_size(dir.path / "db.0.log");
  set_counter(db, 3);
  Bytes log = read_file(dir.path / "db.0.log");
  log.resize(log.size() - 2);
  return {log, last_start};
}

std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".corrupt") out.push_back(e.path());
  return out;
}

// Keeping a copy of the cut bytes is a courtesy: a full disk or a crowd of earlier copies must
// neither block the open nor leave empty files behind.
TEST(Schema, CuttingATornTailNeverBlocksTheOpen) {
  const auto [torn, last_start] = log_with_torn_tail();
  const Bytes kept(torn.begin() + static_cast<std::ptrdiff_t>(last_start), torn.end());
  {  // A full disk: no byte can be written, the copy is given up.
    TempDir dir;
    write_file(dir.path / "db.0.log", torn);
    ASSERT_EQ(in_child([&] {
                CapturedWarnings warnings;
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit none{0, 0};
                if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return false;
                auto db = Db::open({.path = dir.path});
                return db && db->table<0>().get() == 2 && warnings.lines.size() == 2 &&
                       warnings.lines[1].find("no copy of them could be kept") != std::string::npos;
              }),
              0);
    EXPECT_TRUE(corrupt_copies(dir.path).empty()) << "no empty copy is left behind";
    EXPECT_EQ(fs::file_size(dir.path / "db.0.log"), last_start);
    Db db = open_db(dir.path);
    EXPECT_EQ(set_counter(db, 4), 3u);
  }
  {  // Every name an older scheme would try is taken.
    TempDir dir;
    CapturedWarnings warnings;
    write_file(dir.path / "db.0.log", torn);
    const std::string base = (dir.path / "db.0.log").string() + "." + std::to_string(last_start);
    write_file(base + ".corrupt", {1});
    for (int i = 1; i < 1000; ++i) write_file(base + "-" + std::to_string(i) + ".corrupt", {1});
    Db db = open_db(dir.path);
    EXPECT_EQ(db.table<0>().get(), 2);
    auto copies = corrupt_copies(dir.path);
    ASSERT_EQ(copies.size(), 1001u);
    std::size_t with_bytes = 0;
    for (const auto& c : copies) with_bytes += read_file(c) == kept;
    EXPECT_EQ(with_bytes, 1u);
  }
}

// A symbolic link with a database file's name is never opened through.
TEST(Schema, SymbolicLinksAreNotFollowed) {
  Bytes rotated_log = record(1, {{0, std::nullopt, single_value(1)}});
  encode_framed_entry(rotated_log, RotatedEntry{});
  struct Case {
    std::string_view link;
    Bytes log;  // db.0.log, unless it is the link
  };
  const std::vector<Case> cases = {
      {"db.0.log", {}},
      {"db.lock", record(1, {{0, std::nullopt, single_value(1)}})},
      {"db.1.tmp", rotated_log},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path victim = dir.path / "elsewhere";
    const Bytes precious = {'k', 'e', 'e', 'p'};
    write_file(victim, precious);
    fs::create_directory(dir.path / "db");
    if (c.link != "db.0.log") write_file(dir.path / "db" / "db.0.log", c.log);
    fs::create_symlink(victim, dir.path / "db" / c.link);
    auto db = Db::open({.path = dir.path / "db"});
    ASSERT_FALSE(db) << c.link;
    const auto* io = db.error().get<db_error::Io>();
    ASSERT_TRUE(io) << c.link << ": " << db.error().describe();
    EXPECT_EQ(io->error.os_code, ELOOP) << c.link;
    EXPECT_NE(db.error().describe().find((dir.path / "db" / c.link).string()), std::string::npos)
        << db.error().describe();
    EXPECT_EQ(read_file(victim), precious) << c.link;
    EXPECT_TRUE(fs::is_symlink(dir.path / "db" / c.link)) << c.link;
  }
}

// A damaged byte in the middle of the log is no torn tail: the database refuses to open, names
// the file and the offset, and leaves every byte where it was.
TEST(Schema, DamageBeforeWholeRecordsRefusesTheDatabase) {
  std::size_t second = 0, third = 0;
  Bytes whole;
  {
    TempDir dir;
    Db db = open_db(dir.path);
    set_counter(db, 1);
    second = fs::file_size(dir.path / "db.0.log");
    set_counter(db, 2);
    third = fs::file_size(dir.path / "db.0.log");
    set_counter(db, 3);
    set_counter(db, 4);
    whole = read_file(dir.path / "db.0.log");
  }
  struct Case {
    std::string_view name;
    std::size_t byte;
    int delta;
    std::string_view error;
    std::size_t at;
  };
  const std::vector<Case> cases = {
      {"length runs far past the end", second, 0x7F, "IncompleteLog", second},
      {"length one byte short", second + 7, -1, "Decode", second},
      {"length one byte long", second + 7, +1, "TrailingBytes", second},
      {"sequence number bumped onto the next one", second + 9, +1, "OutOfOrderSequence", third},
      {"sequence number lowered", third + 9, -2, "OutOfOrderSequence", third},
  };
  for (const auto& c : cases) {
    TempDir dir;
    CapturedWarnings warnings;
    Bytes log = whole;
    log[c.byte] = static_cast<std::uint8_t>(log[c.byte] + c.delta);
    const fs::path path = dir.path / "db.0.log";
    write_file(path, log);
    for (bool read_only : {false, true}) {
      auto db = Db::open({.path = dir.path, .read_only = read_only});
      ASSERT_FALSE(db) << c.name;
      EXPECT_TRUE(base::debug_string(db.error()).starts_with(c.error))
          << c.name << ": " << base::debug_string(db.error());
      EXPECT_EQ(db.error().file, path.string()) << c.name;
      EXPECT_EQ(db.error().offset, c.at) << c.name;
      const std::string said = db.error().describe();
      EXPECT_NE(said.find(path.string() + " at offset " + std::to_string(c.at)), std::string::npos)
          << said;
    }
    EXPECT_EQ(read_file(path), log) << c.name << ": nothing is cut";
    EXPECT_TRUE(corrupt_copies(dir.path).empty()) << c.name;
    EXPECT_TRUE(warnings.lines.empty()) << c.name;
  }
  // What the message says when whole records follow a short frame.
  TempDir dir;
  Bytes log = whole;
  log[second] = 0x7F;
  write_file(dir.path / "db.0.log", log);
  auto db = Db::open({.path = dir.path});
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().describe().find("whole records follow from offset " + std::to_string(third)),
            std::string::npos)
      << db.error().describe();
}

// An open decodes only the values the tables hold at the end of the log. What it holds must be
// what applying every change in order gives, and a value it keeps that does not decode must
// still refuse the database, naming the record it came from.
TEST(Schema, OpenDecodesOnlyWhatItKeeps) {
  std::mt19937_64 rng(20261216);
  std::vector<Uuid> keys;
  for (int i = 0; i < 40; ++i) keys.push_back(Uuid::new_v4());
  LookupTable<Uuid, std::string> eager;  // changes applied one by one as they are decoded
  Bytes log;
  std::vector<std::size_t> starts;
  for (std::uint64_t seq = 1; seq <= 300; ++seq) {
    Bytes diffs;
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int d = 0; d < n; ++d) {
      const Uuid& key = keys[rng() % keys.size()];
      const auto what = rng() % 20;
      if (what == 0) {
        write_frame(diffs, [&](base::codec::VarintWriter& w) { encode_diff<2>(w); });
      } else if (what < 6) {
        write_frame(diffs, [&](base::codec::VarintWriter& w) { encode_diff<1>(w, key); });
      } else {
        const std::string value(rng() % 64, static_cast<char>('a' + seq % 26));
        write_frame(diffs, [&](base::codec::VarintWriter& w) { encode_diff<0>(w, key, value); });
      }
    }
    ASSERT_TRUE(eager.apply(seq, diffs));
    starts.push_back(log.size());
    const Bytes r = record(seq, {{0, std::nullopt, single_value(static_cast<std::int64_t>(seq))},
                                 {1, std::nullopt, diffs}});
    log.insert(log.end(), r.begin(), r.end());
  }
  ASSERT_FALSE(eager.get().empty());
  {
    TempDir dir;
    write_file(dir.path / "db.0.log", log);
    for (bool read_only : {true, false}) {
      Db db = open_db(dir.path, read_only);
      EXPECT_EQ(db.table<1>().get(), eager.get());
      EXPECT_EQ(db.table<1>().last_modified(), 300u);
      EXPECT_EQ(db.table<0>().get(), 300);
    }
    // After the open every change is decoded as it is applied again: another writer's record
    // reaches this one's catch-up.
    Db a = open_db(dir.path);
    {
      Db b = open_db(dir.path);
      auto tx = b.begin_transaction();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(b.table<1>().insert(keys[0], "from b"));
      ASSERT_TRUE(b.commit_transaction(std::move(*tx)));
    }
    auto tx = a.begin_transaction();
    ASSERT_TRUE(tx);
    EXPECT_EQ(*a.table<1>().get(keys[0]), "from b");
    ASSERT_TRUE(a.commit_transaction(std::move(*tx)));
  }

  // A value that is not UTF-8 text, once where a later record replaces it and once where it is
  // the one kept.
  auto with_bad_value = [&](std::uint64_t seq, const Uuid& key) {
    Bytes diff;
    write_frame(diff, [&](base::codec::VarintWriter& w) {
      encode_diff<0>(w, key, std::string("ok"));
    });
    diff[diff.size() - 1] = 0xFF;  // "o\xff": not UTF-8
    return record(seq, {{1, std::nullopt, diff}});
  };
  auto plain = [&](std::uint64_t seq, const Uuid& key, const std::string& value) {
    Bytes diff;
    write_frame(diff, [&](base::codec::VarintWriter& w) { encode_diff<0>(w, key, value); });
    return record(seq, {{1, std::nullopt, diff}});
  };
  const Uuid key = Uuid::new_v4();
  Bytes replaced = with_bad_value(1, key);
  const Bytes later = plain(2, key, "good");
  replaced.insert(replaced.end(), later.begin(), later.end());
  Bytes kept = plain(1, key, "good");
  const std::size_t bad_at = kept.size();
  const Bytes bad = with_bad_value(2, key);
  kept.insert(kept.end(), bad.begin(), bad.end());
  for (bool read_only : {true, false}) {
    TempDir dir;
    write_file(dir.path / "db.0.log", replaced);
    EXPECT_EQ(*open_db(dir.path, read_only).table<1>().get(key), "good");
    write_file(dir.path / "db.0.log", kept);
    auto db = Db::open({.path = dir.path, .read_only = read_only});
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().is<db_error::Decode>()) << base::debug_string(db.error());
    EXPECT_EQ(db.error().file, (dir.path / "db.0.log").string());
    EXPECT_EQ(db.error().offset, bad_at);
    EXPECT_EQ(read_file(dir.path / "db.0.log"), kept) << "nothing is cut";
  }
}

// An open reads the log a piece at a time: records that straddle the pieces, one longer than
// a piece, and a torn tail or damage well past the first piece come out as from one read.
TEST(Schema, LogsLongerThanAReadPiece) {
  std::vector<std::pair<Uuid, std::string>> values;
  std::vector<std::size_t> starts;
  Bytes whole;
  std::uint64_t seq = 0;
  auto add = [&](std::size_t size) {
    Uuid key = Uuid::new_v4();
    std::string value(size, static_cast<char>('a' + seq % 26));
    Bytes diff;
    write_frame(diff, [&](base::codec::VarintWriter& w) { encode_diff<0>(w, key, value); });
    starts.push_back(whole.size());
    const Bytes r = record(++seq, {{1, std::nullopt, diff}});
    whole.insert(whole.end(), r.begin(), r.end());
    values.emplace_back(key, std::move(value));
  };
  for (std::size_t i = 0; i < 400; ++i) add(1000 + (i * 7919) % 9000);
  add(kReplayPiece * 5 / 2);
  for (std::size_t i = 0; i < 50; ++i) add(5000 + i);
  ASSERT_GT(whole.size(), 4 * kReplayPiece);

  auto holds_all = [&](const Db& db, std::size_t count) {
    if (db.table<1>().get().size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string* v = db.table<1>().get(values[i].first);
      if (v == nullptr || *v != values[i].second) return false;
    }
    return db.log().seq() == count;
  };
  {
    TempDir dir;
    write_file(dir.path / "db.0.log", whole);
    EXPECT_TRUE(holds_all(open_db(dir.path, true), values.size()));
    Db db = open_db(dir.path);
    EXPECT_TRUE(holds_all(db, values.size()));
    EXPECT_EQ(db.log().take_discarded(), std::nullopt);
    EXPECT_EQ(set_counter(db, 7), values.size() + 1) << "the next record follows the last";
  }
  {
    TempDir dir;
    CapturedWarnings warnings;
    const std::size_t last = starts.back();
    const Bytes torn(whole.begin(), whole.end() - 3);
    write_file(dir.path / "db.0.log", torn);
    EXPECT_TRUE(holds_all(open_db(dir.path, true), values.size() - 1));
    EXPECT_EQ(read_file(dir.path / "db.0.log"), torn);
    Db db = open_db(dir.path);
    EXPECT_TRUE(holds_all(db, values.size() - 1));
    EXPECT_EQ(db.log().take_discarded(), torn.size() - last);
    EXPECT_EQ(fs::file_size(dir.path / "db.0.log"), last);
  }
  {
    // A length gone wrong in a record beyond the first piece, with whole records behind it.
    const std::size_t bad = starts[values.size() - 10];
    ASSERT_GT(bad, kReplayPiece);
    TempDir dir;
    Bytes log = whole;
    log[bad] = 0x7F;
    write_file(dir.path / "db.0.log", log);
    for (bool read_only : {false, true}) {
      auto db = Db::open({.path = dir.path, .read_only = read_only});
      ASSERT_FALSE(db);
      EXPECT_TRUE(base::debug_string(db.error()).starts_with("IncompleteLog"));
      EXPECT_EQ(db.error().offset, bad);
      EXPECT_NE(db.error().describe().find("whole records follow from offset " +
                                           std::to_string(starts[values.size() - 9])),
                std::string::npos)
          << db.error().describe();
    }
    EXPECT_EQ(read_file(dir.path / "db.0.log"), log);
  }
}

// A transaction whose pending bytes span many pieces commits as one record that another open
// reads back whole, and aborts to the tables as they were.
TEST(Schema, ALargeTransactionIsOneRecord) {
  TempDir dir;
  Db db = open_db(dir.path);
  set_counter(db, 1);
  const auto value = [](int i, char c) { return std::string(1000 + i % 200, c); };
  for (const bool commit : {false, true}) {
    auto tx = db.begin_transaction();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 5000; ++i)
      ASSERT_TRUE(
          db.table<1>().insert(id(static_cast<std::uint8_t>(i % 200)), value(i, 'a' + i % 26)));
    for (int i = 0; i < 5000; ++i)
      ASSERT_TRUE(db.table<2>().push(id(static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(db.table<0>().set(2));
    if (!commit) {
      ASSERT_TRUE(db.abort_transaction(std::move(*tx)));
      EXPECT_TRUE(db.table<1>().get().empty());
      EXPECT_TRUE(db.table<2>().get().empty());
      EXPECT_EQ(db.table<0>().get(), 1);
      continue;
    }
    auto seq = db.commit_transaction(std::move(*tx));
    ASSERT_TRUE(seq);
    EXPECT_EQ(*seq, 2u);
  }
  EXPECT_GT(fs::file_size(dir.path / "db.0.log"), std::size_t{4} << 20);
  const Db again = open_db(dir.path, true);
  EXPECT_EQ(again.log().seq(), 2u);
  EXPECT_EQ(again.table<0>().get(), 2);
  EXPECT_TRUE(again.table<1>().get() == db.table<1>().get());
  EXPECT_EQ(again.table<1>().get().size(), 200u);
  EXPECT_EQ(again.table<2>().get(), db.table<2>().get());
}

TEST(Schema, RotatedLogContinuesInTheNextLog) {
  TempDir dir;
  Bytes old = record(1, {{0, std::nullopt, single_value(1)}});
  Bytes rotated;
  encode_framed_entry(rotated, RotatedEntry{});
  old.insert(old.end(), rotated.begin(), rotated.end());
  write_file(dir.path / "db.0.log", old);

  {  // No successor: read-only cannot go on.
    auto ro = Db::open({.path = dir.path, .read_only = true});
    ASSERT_FALSE(ro);
    EXPECT_TRUE(ro.error().is<db_error::MissingSnapshotLog>());
  }
  {  // A writer rebuilds a snapshot log of its state and continues there.
    Db db = open_db(dir.path);
    EXPECT_TRUE(fs::exists(dir.path / "db.1.log"));
    EXPECT_EQ(db.log().path(), dir.path / "db.1.log");
    EXPECT_FALSE(fs::exists(dir.path / "db.1.tmp"));
    EXPECT_EQ(set_counter(db, 2), 2u);
  }
  Db db = open_db(dir.path, true);
  EXPECT_EQ(db.log().path(), dir.path / "db.1.log");
  EXPECT_EQ(db.table<0>().get(), 2);
  EXPECT_EQ(db.table<0>().last_modified(), 2u);

  // A writer that meets the marker while another writer has already moved on follows it.
  TempDir dir2;
  write_file(dir2.path / "db.0.log", record(1, {{0, std::nullopt, single_value(1)}}));
  Db follower = open_db(dir2.path);
  write_file(dir2.path / "db.5.log", record(5, {{0, 4, single_value(9)}}));
  std::ofstream(dir2.path / "db.0.log", std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(rotated.data()),
             static_cast<std::streamsize>(rotated.size()));
  auto tx = follower.begin_transaction();
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(tx->seq, 6u);
  EXPECT_EQ(follower.log().path(), dir2.path / "db.5.log");
  EXPECT_EQ(follower.table<0>().get(), 9);
  EXPECT_EQ(follower.table<0>().last_modified(), 4u);
  ASSERT_TRUE(follower.commit_transaction(std::move(*tx)));
}

// A record written from its events' own bytes is the record their payload written whole makes,
// byte for byte: the log's format does not depend on which path wrote it.
TEST(Log, EventsWrittenInPiecesMakeTheRecordOfTheWholePayload) {
  const auto bytes_of = [](std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
  };
  const Bytes small = bytes_of(3, 1), mid = bytes_of(300, 2), large = bytes_of(70000, 3);
  struct Case {
    std::string name;
    std::uint64_t seq;
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {"no event", 1, {}},
      {"one small event", 7, {Event{0, std::nullopt, small}}},
      {"tables with and without a last change",
       300,
       {Event{0, std::nullopt, small}, Event{2, 5, mid}, Event{9, 70000, large}}},
      {"a large event and a large number",
       std::uint64_t{1} << 40,
       {Event{1, std::nullopt, large}, Event{3, std::uint64_t{1} << 33, mid}}},
  };
  for (const Case& c : cases) {
    TempDir whole, pieces;
    auto a = DbLog::open({.path = whole.path});
    auto b = DbLog::open({.path = pieces.path});
    ASSERT_TRUE(a && b) << c.name;
    Bytes payload;
    for (const Event& e : c.events) encode_framed_event(payload, e);
    ASSERT_TRUE(a->append_log_entry(EventsEntry{c.seq, payload})) << c.name;
    // Each event's bytes cut in up to three pieces, one of them empty where there are three.
    std::vector<std::vector<Bytes>> cut;
    std::vector<DbLog::EventPieces> events;
    for (const Event& e : c.events) {
      const std::size_t at = e.payload.size() / 3;
      std::vector<Bytes>& p = cut.emplace_back();
      p.emplace_back(e.payload.begin(), e.payload.begin() + static_cast<std::ptrdiff_t>(at));
      if (e.payload.size() > 100) p.emplace_back();
      p.emplace_back(e.payload.begin() + static_cast<std::ptrdiff_t>(at), e.payload.end());
    }
    for (std::size_t i = 0; i < c.events.size(); ++i)
      events.push_back({c.events[i].table_id, c.events[i].last_modified, cut[i]});
    ASSERT_TRUE(b->append_events(c.seq, events)) << c.name;
    const Bytes want = read_file(whole.path / "db.0.log");
    EXPECT_EQ(read_file(pieces.path / "db.0.log"), want) << c.name;
    EXPECT_EQ(*b->position(), want.size()) << c.name;
  }
}

TEST(Log, NamesAndTheActiveLog) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> names[] = {
      {"db.0.log", 0},
      {"db.007.log", 7},
      {"db.+7.log", 7},
      {"db..log", {}},
      {"db.+.log", {}},
      {"db.-1.log", {}},
      {"db.7a.log", {}},
      {"db.18446744073709551615.log", UINT64_MAX},
      {"db.18446744073709551616.log", {}},
      {"db.1.tmp", {}},
      {"db.0.log.12.corrupt", {}},
  };
  for (auto [n, v] : names) EXPECT_EQ(parse_log_file_name(n), v) << n;

  TempDir dir;
  write_file(dir.path / "db.3.log", {});
  write_file(dir.path / "db.10.log", {});
  fs::create_directory(dir.path / "db.20.log");
  write_file(dir.path / "db.99999999999999999999.log", {});
  fs::create_symlink(dir.path / "db.3.log", dir.path / "db.30.log");
  EXPECT_EQ(find_active_log(dir.path).value(), dir.path / "db.10.log");

  TempDir d2;
  for (auto n : {"db.5.log", "db.9.log", "db.7.log"}) write_file(d2.path / n, {});
  auto log = DbLog::open({.path = d2.path, .read_only = true});
  ASSERT_TRUE(log);
  EXPECT_EQ(log->path(), d2.path / "db.9.log");
  ASSERT_TRUE(log->reopen_log(d2.path / "db.5.log"));
  EXPECT_EQ(log->find_newer_log().value(), d2.path / "db.7.log");
  // A snapshot for the active log's own number writes nothing.
  auto rw = DbLog::open({.path = d2.path});
  EXPECT_EQ(rw->write_snapshot_log(9, {}).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(d2.path / "db.9.tmp"));
}

// ---- Several processes -------------------------------------------------------------------------

TEST(SchemaProcesses, ReplayTakesInAnotherProcesssAppends) {
  TempDir dir;
  Db db = open_db(dir.path);
  set_counter(db, 1);
  ASSERT_EQ(in_child([&] {
              auto other = Db::open({.path = dir.path});
              if (!other || other->table<0>().get() != 1) return false;
              auto tx = other->begin_transaction();
              if (!tx || tx->seq != 2) return false;
              (void)other->table<1>().insert(id(7), "from the child");
              (void)other->table<0>().set(2);
              return other->commit_transaction(std::move(*tx)).value_or(0) == 2;
            }),
            0);
  EXPECT_EQ(db.table<0>().get(), 1) << "reads need no transaction and see no disk";
  const auto before = db.last_modified();
  auto tx = db.begin_transaction();
  ASSERT_TRUE(tx);
  EXPECT_EQ(tx->seq, 3u);
  EXPECT_EQ(db.table<0>().get(), 2);
  EXPECT_EQ(*db.table<1>().get(id(7)), "from the child");
  EXPECT_GT(db.table<1>().last_modified(), before);
  EXPECT_EQ(db.table<2>().last_modified(), 0u);
  ASSERT_TRUE(db.commit_transaction(std::move(*tx)));
}

TEST(SchemaProcesses, OpensReadAlongsideOtherOpens) {
  TempDir dir;
  {
    Db db = open_db(dir.path);
    set_counter(db, 1);
  }
  // Another process in the middle of its open's replay holds the shared side.
  const int held = ::open((dir.path / "db.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  EXPECT_EQ(in_child([&] {
              ::alarm(120);  // an open that waited for the exclusive side would hang here
              auto db = Db::open({.path = dir.path});
              return db && db->table<0>().get() == 1;
            }),
            0);
  ::close(held);
}

TEST(SchemaProcesses, WritersTakeTurnsUnderTheLock) {
  TempDir dir;
  {
    Db db = open_db(dir.path);
    set_counter(db, 0);
  }
  {
    Db db = open_db(dir.path);
    auto tx = db.begin_transaction();
    ASSERT_TRUE(tx);
    EXPECT_NE(in_child([&] {
                int fd = ::open((dir.path / "db.lock").c_str(), O_RDWR | O_CLOEXEC);
                return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
              }),
              0)
        << "the lock is held from begin to commit";
    ASSERT_TRUE(db.commit_transaction(std::move(*tx)));
  }
  // Two processes each add 1 to the counter 40 times; no increment may be lost.
  constexpr int kRounds = 40;
  auto bump = [&] {
    auto db = Db::open({.path = dir.path});
    if (!db) return false;
    for (int i = 0; i < kRounds; ++i) {
      auto tx = db->begin_transaction();
      if (!tx) return false;
      (void)db->table<0>().set(db->table<0>().get().value_or(0) + 1);
      (void)db->table<2>().push(id(static_cast<std::uint8_t>(::getpid() & 0xFF)));
      if (!db->commit_transaction(std::move(*tx))) return false;
    }
    return true;
  };
  pid_t other = ::fork();
  if (other == 0) ::_exit(bump() ? 0 : 1);
  EXPECT_TRUE(bump());
  int status = 0;
  ::waitpid(other, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Db db = open_db(dir.path);
  EXPECT_EQ(db.table<0>().get(), 2 * kRounds);
  EXPECT_EQ(db.table<2>().get().size(), 2u * kRounds);
  EXPECT_EQ(db.log().seq(), 2u * kRounds + 1);
}

// Writers, readers and cache writes in processes of their own on one directory, the writers
// killed at random points (mid-append among them) and started again: every commit a writer was
// told of is in every later open, no reader sees a key go, and the log replays whole at the end.
TEST(SchemaProcesses, KilledWritersBesideReadersLoseNothingAcknowledged) {
  constexpr int kWriters = 3;
  constexpr int kRounds = 5;
  const auto key_of = [](int writer, std::int64_t n) {
    std::array<std::uint8_t, 16> b{};
    b[0] = static_cast<std::uint8_t>(writer);
    for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Uuid::from_bytes(b);
  };
  TempDir dir;
  {
    Db db = open_db(dir.path);
    set_counter(db, 0);
  }
  std::mt19937 rng(20261219);
  // Each writer goes on from the last number of its own it finds, and says each number once it
  // is committed; a third of its commits write the tables cache after them.
  const auto writer = [&](int w, int out) {
    set_warning_sink([](std::string_view) {});
    auto db = Db::open({.path = dir.path});
    if (!db) ::_exit(1);
    std::int64_t n = 0;
    while (db->table<1>().get(key_of(w, n + 1)) != nullptr) ++n;
    std::mt19937 own(static_cast<std::uint32_t>(::getpid()));
    for (;;) {
      auto tx = db->begin_transaction();
      if (!tx) ::_exit(2);
      while (db->table<1>().get(key_of(w, n + 1)) != nullptr) ++n;  // after a restart
      ++n;
      (void)db->table<1>().insert(key_of(w, n), std::string(1000 + own() % 60000, 'a' + w));
      (void)db->table<0>().set(db->table<0>().get().value_or(0) + 1);
      if (!db->commit_transaction(std::move(*tx))) ::_exit(3);
      if (::write(out, &n, sizeof n) != sizeof n) ::_exit(4);
      if (own() % 3 == 0 && !db->save_cache()) ::_exit(5);
    }
  };
  // A reader opens the directory again and again (read-only and read-write by turns) and checks
  // that what it saw before is still there.
  const auto reader = [&] {
    std::set<Uuid> seen;
    for (int i = 0;; ++i) {
      CapturedWarnings quiet;
      auto db = Db::open({.path = dir.path, .read_only = i % 2 == 0});
      if (!db) ::_exit(6);
      for (const Uuid& k : seen)
        if (db->table<1>().get(k) == nullptr) ::_exit(7);
      for (const auto& [k, v] : db->table<1>().get()) seen.insert(k);
    }
  };
  std::vector<std::set<std::int64_t>> acknowledged(kWriters);
  // Whatever of a round is still running when a check fails ends with the test.
  struct Running {
    std::vector<pid_t> pids;
    ~Running() {
      for (pid_t p : pids) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    Running running;
    std::vector<pid_t> pids(kWriters);
    std::vector<int> pipes(kWriters);
    for (int w = 0; w < kWriters; ++w) {
      int fd[2];
      ASSERT_EQ(::pipe(fd), 0);
      pids[w] = ::fork();
      if (pids[w] == 0) {
        ::close(fd[0]);
        writer(w, fd[1]);
      }
      running.pids.push_back(pids[w]);
      ::close(fd[1]);
      pipes[w] = fd[0];
    }
    const pid_t read_pid = ::fork();
    if (read_pid == 0) reader();
    running.pids.push_back(read_pid);
    // Each writer is killed after a random number of acknowledged commits, and at a random time
    // after the last one it was waited for.
    for (int w = 0; w < kWriters; ++w) {
      std::int64_t v = 0;
      const int wait_for = 5 + static_cast<int>(rng() % 30);
      for (int i = 0; i < wait_for; ++i) {
        ASSERT_EQ(::read(pipes[w], &v, sizeof v), static_cast<ssize_t>(sizeof v)) << "writer " << w;
        acknowledged[w].insert(v);
      }
      ::usleep(static_cast<useconds_t>(rng() % 20000));
      ::kill(pids[w], SIGKILL);
    }
    for (int w = 0; w < kWriters; ++w) {
      std::int64_t v = 0;
      while (::read(pipes[w], &v, sizeof v) == static_cast<ssize_t>(sizeof v))
        acknowledged[w].insert(v);
      ::close(pipes[w]);
      int status = 0;
      ::waitpid(pids[w], &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status)) << "writer " << w << " ended by itself: " << status;
    }
    ::kill(read_pid, SIGKILL);
    int status = 0;
    ::waitpid(read_pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the reader found a key gone or failed: " << status;
    running.pids.clear();

    CapturedWarnings quiet;
    for (const bool cached : {true, false}) {
      if (!cached) fs::remove(dir.path / kTablesCacheName);
      Db db = open_db(dir.path);
      std::size_t total = 0;
      for (int w = 0; w < kWriters; ++w) {
        for (std::int64_t n : acknowledged[w])
          EXPECT_NE(db.table<1>().get(key_of(w, n)), nullptr)
              << "round " << round << ": writer " << w << "'s commit " << n << " is lost";
        // A writer's numbers have no gaps: a commit it was not told of is its last.
        std::int64_t n = 0;
        while (db.table<1>().get(key_of(w, n + 1)) != nullptr) ++n;
        EXPECT_GE(n, acknowledged[w].empty() ? 0 : *acknowledged[w].rbegin()) << "round " << round;
        EXPECT_LE(n, (acknowledged[w].empty() ? 0 : *acknowledged[w].rbegin()) + 1);
        total += static_cast<std::size_t>(n);
      }
      EXPECT_EQ(db.table<1>().get().size(), total) << "round " << round;
      EXPECT_EQ(db.table<0>().get(), static_cast<std::int64_t>(total)) << "round " << round;
    }
    // A kill rarely lands inside one write: every other round ends in an append cut short, which
    // the next round's first open cuts off, a writer or a reader.
    if (round % 2 == 0) {
      Bytes torn = {0, 0, 0, 0, 0, 0, 0x13, 0x88};  // a frame of 5000 bytes
      torn.resize(300, 'z');
      std::ofstream(dir.path / "db.0.log", std::ios::binary | std::ios::app)
          .write(reinterpret_cast<const char*>(torn.data()),
                 static_cast<std::streamsize>(torn.size()));
    }
  }
}

TEST(SchemaProcesses, KillDuringAppendKeepsEveryCommittedTransaction) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipefd[0]);
      auto db = Db::open({.path = dir.path});
      if (!db) ::_exit(1);
      const std::string big(256 * 1024, 'x');
      for (std::int64_t i = 1;; ++i) {
        auto tx = db->begin_transaction();
        if (!tx) ::_exit(2);
        (void)db->table<0>().set(i);
        (void)db->table<1>().insert(id(static_cast<std::uint8_t>(i)), big);
        auto seq = db->commit_transaction(std::move(*tx));
        if (!seq) ::_exit(3);
        // Told only after the commit returned: this transaction must survive.
        if (::write(pipefd[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
    }
    ::close(pipefd[1]);
    std::int64_t committed = 0, v = 0;
    for (int i = 0; i < 3 + round; ++i) {
      ASSERT_EQ(::read(pipefd[0], &v, sizeof v), static_cast<ssize_t>(sizeof v));
      committed = v;
    }
    ::kill(child, SIGKILL);
    while (::read(pipefd[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) committed = v;
    ::close(pipefd[0]);
    ::waitpid(child, nullptr, 0);

    CapturedWarnings quiet;
    Db db = open_db(dir.path);
    ASSERT_GE(db.table<0>().get().value_or(0), committed);
    const auto last = *db.table<0>().get();
    EXPECT_EQ(db.log().seq(), static_cast<std::uint64_t>(last));
    EXPECT_EQ(db.table<1>().get().size(),
              static_cast<std::size_t>(std::min<std::int64_t>(last, 256)));
    EXPECT_EQ(set_counter(db, -1), static_cast<std::uint64_t>(last) + 1);
  }
}

}  // namespace
