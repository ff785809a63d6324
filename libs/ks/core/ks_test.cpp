/*
 * Starts real cores in temporary directories and checks what start-up leaves on disk, in memory
 * and in the log. The tests go through start::init, so the parts the upper layers add, such as the
 * status subscriber, are present. Covered are a new directory, migration from CoreV4.db, databases
 * that cannot open, read-only starts, the order of log lines and the blocking variant. Steps that
 * change the process for good, such as giving up root or starting the log, run in child processes.
 */
#include "ks/core/ks.h"
#include "ks/start/start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "ks/core/test_support.h"
#include "ks/encoding/fixed.h"

namespace ks::core {
namespace {

namespace fs = std::filesystem;
namespace m = ks::model;
using test::TempDir;

Config config_for(const fs::path& dir) {
  Config c;
  c.writeable_path = dir.string();
  c.client_type = ClientType::Cli;
  return c;
}

// The previous engine's log holding only an account.
base::Bytes legacy_log_with(const m::Account& account) {
  // The seventh byte carries the body's length, so this form works only for bodies of up to 255
  // bytes; a body of 60 bytes puts 60 there.
  base::Bytes body = encoding::encode_fixed(std::optional<m::Account>(account));
  base::Bytes log{1, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(body.size())};
  log.insert(log.end(), body.begin(), body.end());
  return log;
}

TEST(KsInit, FreshDataDirectory) {
  TempDir tmp;
  const fs::path dir = tmp.path / "cli";
  auto rt = runtime::Runtime::build({.workers = 1});
  ASSERT_TRUE(rt);
  auto ks = start::init(config_for(dir), **rt);
  ASSERT_TRUE(ks) << base::debug_string(ks.error());
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_TRUE(fs::is_directory(dir / "CoreV5"));
  EXPECT_EQ(ks->sync_lock_path, (dir / "sync.lock").string());
  // Start-up only records the lock's path. Neither the lock file nor the documents directory
  // exists until something needs it.
  EXPECT_FALSE(fs::exists(dir / "sync.lock"));
  EXPECT_FALSE(fs::exists(dir / "documents"));
  EXPECT_EQ(ks->keychain.cached_account().error().kind(), KsErrKind::AccountNonexistent);
  EXPECT_EQ(ks->client.client_type, ClientType::Cli);
  EXPECT_EQ(ks->events.capacity(), 16384u);
  // A subscriber that start-up adds or drops changes this count.
  EXPECT_EQ(ks->events.receiver_count(), 1u);  // the status subscriber
  EXPECT_EQ(base::debug_string(*ks->status->read()), base::debug_string(m::initial_status()));
  EXPECT_FALSE(ks->sync_flag);
  EXPECT_EQ(ks->docs.writeable_path(), dir.string());
}

TEST(KsInit, MigratesAPreviousDatabaseOnceAndLoadsItsAccount) {
  TempDir tmp;
  const m::Account account{"alice", "http://127.0.0.1:9", m::SecretKey::generate()};
  test::write_file(tmp.path / "CoreV4.db", legacy_log_with(account));
  auto rt = runtime::Runtime::build({.workers = 1});
  ASSERT_TRUE(rt);
  {
    auto ks = start::init(config_for(tmp.path), **rt);
    ASSERT_TRUE(ks) << base::debug_string(ks.error());
    EXPECT_EQ(**ks->keychain.cached_account(), account);
    EXPECT_EQ(*ks->keychain.cached_public_key(), m::account_public_key(account));
    // The old file is gone after the migration, which lets the next step put a different one in
    // its place.
    EXPECT_FALSE(fs::exists(tmp.path / "CoreV4.db"));
  }
  // Another previous database appearing later is left alone: the stored account stays.
  const m::Account other{"bob", "http://127.0.0.1:9", m::SecretKey::generate()};
  test::write_file(tmp.path / "CoreV4.db", legacy_log_with(other));
  auto again = start::init(config_for(tmp.path), **rt);
  ASSERT_TRUE(again);
  // Alice, not bob, shows that the stored account won, and the file still being there shows that
  // it was not consumed.
  EXPECT_EQ((*again->keychain.cached_account())->username, "alice");
  EXPECT_TRUE(fs::exists(tmp.path / "CoreV4.db"));
}

// A database that cannot open is an Unexpected error whose sentence names the file (and for a
// damaged log, the offset), whatever the cause.
TEST(KsInit, ADatabaseThatCannotOpenSaysWhichFile) {
  TempDir tmp;
  auto rt = runtime::Runtime::build({.workers = 1});
  ASSERT_TRUE(rt);
  // Turns every outcome into text, so that a start that wrongly succeeds or fails with another
  // kind shows up in the comparison.
  auto text_of = [&](Config c) -> std::string {
    auto ks = start::init(std::move(c), **rt);
    if (ks) return "opened";
    if (ks.error().kind() != KsErrKind::Unexpected) return "not Unexpected";
    return *ks.error().kind().unexpected_text();
  };

  Config missing = config_for(tmp.path / "missing");
  // A read-only start must not create what is missing, which the check after the error confirms.
  missing.read_only = true;
  missing.background_work = true;
  EXPECT_EQ(text_of(missing),
            "could not open the database: list " + (tmp.path / "missing" / "CoreV5").string() +
                ": log I/O error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(tmp.path / "missing"));

  // A plain file stands where a parent directory is needed, so creating the data directory fails.
  test::write_file(tmp.path / "file", base::Bytes{1});
  EXPECT_EQ(text_of(config_for(tmp.path / "file" / "data")),
            "could not open the database: create directory " +
                (tmp.path / "file" / "data").string() +
                ": Not a directory (os error 20)");

  // Whole records behind a damaged length.
  const fs::path dir = tmp.path / "damaged";
  // The first start lays out the directory, whose log is then replaced by a damaged one.
  ASSERT_TRUE(start::init(config_for(dir), **rt));
  const base::Bytes record = *base::from_hex("0000000000000003000100");  // Events 1, empty
  base::Bytes log = record;
  // Byte 7 is the low end of the 8-byte length, so the length goes from 3 to 80. With the three
  // records added below, the file has 4 times 11, or 44 bytes, and only 36 follow the length. The
  // entry looks cut short, yet whole records lie behind it, so opening must fail instead of
  // discarding the rest as a torn tail.
  log[7] = 0x50;
  for (int i = 0; i < 3; ++i) {
    base::Bytes r = record;
    r[9] = static_cast<std::uint8_t>(2 + i);  // sequence numbers 2, 3, 4
    log.insert(log.end(), r.begin(), r.end());
  }
  test::write_file(dir / "CoreV5" / "db.0.log", log);
  const std::string damaged = text_of(config_for(dir));
  EXPECT_TRUE(damaged.starts_with("could not open the database: incomplete log entry with " +
                                  std::to_string(log.size()) + " trailing bytes in " +
                                  (dir / "CoreV5" / "db.0.log").string() + " at offset 0: "))
      << damaged;

  // Permission denied, as a user who may not enter the directory.
  const fs::path locked = tmp.path / "locked";
  ASSERT_TRUE(start::init(config_for(locked), **rt));
  ::chmod(tmp.path.c_str(), 0755);
  ::chmod(locked.c_str(), 0755);
  ::chmod((locked / "CoreV5").c_str(), 0);
  // The directories above are opened to other users, so the refusal can come only from CoreV5
  // itself, whose mode is 0.
  const std::string expected = "could not open the database: list " +
                               (locked / "CoreV5").string() +
                               ": log I/O error: Permission denied (os error 13)";
  EXPECT_EQ(test::in_child([&] {
              // Root passes permission checks, so a child running as root first changes to another
              // user. The group goes first, because after setuid the process may no longer change
              // it. This cannot be undone, hence the child.
              if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
              const std::string said = text_of(config_for(locked));
              if (said == expected) return 0;
              std::fprintf(stderr, "%s\n", said.c_str());
              return 1;
            }),
            0);
  ::chmod((locked / "CoreV5").c_str(), 0700);
  ::chmod(tmp.path.c_str(), 0700);
}

TEST(KsInit, ReadOnlyOpensWithoutWritingAndCopiesShareState) {
  TempDir tmp;
  auto rt = runtime::Runtime::build({.workers = 1});
  ASSERT_TRUE(rt);
  // A read-write start creates the database, since the read-only one will not.
  ASSERT_TRUE(start::init(config_for(tmp.path), **rt));
  Config c = config_for(tmp.path);
  c.read_only = true;
  c.background_work = true;
  auto ks = start::init(c, **rt);
  ASSERT_TRUE(ks) << base::debug_string(ks.error());
  EXPECT_FALSE(rw_transaction(*ks));

  Ks copy = *ks;
  // The configuration is the part that is copied, so the first handle must keep its empty name.
  copy.config.client_name = "changed";
  EXPECT_EQ(ks->config.client_name, "");
  const m::Account account{"carol", "http://x", m::SecretKey::generate()};
  // Read-only concerns the disk: the keychain in memory still takes an account, and the other
  // handle sees it.
  ASSERT_TRUE(copy.keychain.cache_account(account));
  EXPECT_EQ(**ks->keychain.cached_account(), account);
  EXPECT_EQ(copy.db, ks->db);
  // Subscribes before the event is queued, as a receiver gets nothing sent earlier.
  auto rx = ks->events.subscribe();
  copy.queue_ipc_changes_applied();
  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(base::debug_string(*e), "IpcChangesApplied");
}

std::string read_text(const fs::path& p) {
  const base::Bytes b = test::read_file(p);
  return std::string(b.begin(), b.end());
}

TEST(KsInit, LogsFirstThenOpensTheDatabaseAndRecordsAFailedStartInItsSpan) {
  TempDir tmp;
  const fs::path dir = tmp.path / "data";
  {
    auto db = open_core_db(dir.string());
    ASSERT_TRUE(db);
    auto tx = db->begin_transaction();
    ASSERT_TRUE(tx);
    // Commits a real record, so the log holds something whole in front of the torn tail added
    // next.
    ASSERT_TRUE(db->table<kLastSynced>().set(5));
    ASSERT_TRUE(db->commit_transaction(std::move(*tx)));
  }
  {
    std::ofstream log(dir / "CoreV5" / "db.0.log", std::ios::binary | std::ios::app);
    // The count is passed because the bytes are zeros, which would end a C string at once.
    log.write("\0\0\0", 3);  // a torn tail: part of a frame length
  }
  const m::Account account{"alice", "http://127.0.0.1:9", m::SecretKey::generate()};
  // CoreV5 already exists but holds no account, and the start is still expected to migrate this
  // one.
  test::write_file(dir / "CoreV4.db", legacy_log_with(account));

  // Logging and LOG_LEVEL last as long as the process, so both starts run in a child. Codes 2, 3
  // and 4 stand for no runtime, a failed first start and a second start that wrongly succeeded.
  const int status = test::in_child([&] {
    ::setenv("LOG_LEVEL", "debug", 1);
    auto rt = runtime::Runtime::build({.workers = 1});
    if (!rt) return 2;
    Config c = config_for(dir);
    c.client_name = "cli";
    c.logs = true;
    if (!start::init(c, **rt)) return 3;
    // Fails on purpose in a process where the first start already set up logging, so its error
    // lands in the first start's log file.
    Config bad = config_for(tmp.path / "missing");
    bad.read_only = true;
    return start::init(bad, **rt) ? 4 : 0;
  });
  ASSERT_EQ(status, 0);
  const std::string log = read_text(dir / "kestrelle-cli.log");
  const auto startup = log.find("startup");
  const auto discarded = log.find("vo_ra::io: discarded an incomplete database write bytes=3");
  const auto migrated = log.find("migrated the previous database");
  const auto failed = log.find("error=Unexpected");
  ASSERT_NE(startup, std::string::npos) << log;
  ASSERT_NE(discarded, std::string::npos) << log;
  ASSERT_NE(migrated, std::string::npos) << log;
  ASSERT_NE(failed, std::string::npos) << log;
  // The positions in the text prove the order: logging starts, the torn tail is dropped, the
  // account is migrated, and the second start fails.
  EXPECT_LT(startup, discarded);
  EXPECT_LT(discarded, migrated);
  EXPECT_LT(migrated, failed);
  // The second start found logging running, so its error sits in its span.
  const auto line_start = log.rfind('\n', failed) + 1;
  EXPECT_NE(log.substr(line_start, failed - line_start).find("Ks::init"), std::string::npos) << log;
  // The mask 077 picks the bits of group and others, none of which may be set on the log.
  EXPECT_EQ(test::mode_of(dir / "kestrelle-cli.log") & 077, 0u);
}

TEST(BlockingKsTest, RunsOnARuntimeOfItsOwn) {
  TempDir tmp;
  auto b = start::init_blocking(config_for(tmp.path));
  ASSERT_TRUE(b) << base::debug_string(b.error());
  EXPECT_GE(b->runtime->worker_count(), 1u);
  // The test thread is not on the runtime, yet it can open a read transaction directly; a new
  // database holds no account.
  EXPECT_TRUE(ro_transaction(b->core)->table<kAccount>().get() == std::nullopt);
}

}  // namespace
}  // namespace ks::core
