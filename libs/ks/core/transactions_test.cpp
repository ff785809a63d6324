/*
 * Checks the transaction layer from outside: how durations print, what a write transaction picks
 * up from another process, and what reaches the log on a drop, an abort or an empty commit. The
 * cross-process test forks a helper that commits to the same directory on command, then opens
 * transactions on its own handle and compares the tables, the keychain and the queued events.
 * Events are drained after each step, so every expectation covers only what happened since the
 * previous drain. The remaining tests use one process and, where durability matters, reopen the
 * database to read what was stored.
 */
#include "ks/core/transactions.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/core/test_support.h"

namespace ks::core {
namespace {

namespace m = ks::model;
using test::TempDir;

TEST(FormatDuration, LargestUnitWithEverySignificantDigit) {
  using namespace std::chrono;
  // The fraction is padded to the unit's width before trailing zeros go: 150,200,000 ns is 150
  // whole and 200000 over, giving "150.2ms", while 100,000,001 ns leaves 1, padded to "000001", so
  // its leading zeros survive.
  const struct {
    nanoseconds d;
    std::string text;
  } cases[] = {{milliseconds(150) + microseconds(200), "150.2ms"},
               {milliseconds(1500), "1.5s"},
               {milliseconds(100), "100ms"},
               {nanoseconds(100000001), "100.000001ms"},
               {microseconds(12), "12µs"},
               {nanoseconds(7), "7ns"},
               {nanoseconds(0), "0ns"},
               {seconds(2), "2s"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

// Another process sharing the data directory, driven over a pipe: each command byte is one
// committed write transaction of its own, answered with one byte once it is on disk. It starts
// before the test makes any thread.
class OtherProcess {
 public:
  explicit OtherProcess(std::string dir) {
    int to[2], from[2];
    EXPECT_EQ(::pipe(to), 0);
    EXPECT_EQ(::pipe(from), 0);
    pid_ = ::fork();
    // The child drops its copy of the command pipe's write end, or its read would never see end of
    // file once the parent is gone. It leaves through _exit, so it never returns into the test or
    // runs the parent's exit handlers.
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      serve(dir, to[0], from[1]);
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    out_ = to[1];
    in_ = from[0];
  }
  ~OtherProcess() {
    // The quit command has to come before waitpid: the child sits in a blocking read until it gets
    // one.
    run('q');
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
    ::close(in_);
  }
  // 'm': local metadata; 'p': panic time and client id; 'a': an account named "bob".
  char run(char cmd) {
    // 0 means the pipe failed, as distinct from the child's 'E' for a database step that failed.
    if (::write(out_, &cmd, 1) != 1) return 0;
    char ack = 0;
    if (::read(in_, &ack, 1) != 1) return 0;
    return ack;
  }

 private:
  static void serve(const std::string& dir, int in, int out) {
    char cmd;
    while (::read(in, &cmd, 1) == 1 && cmd != 'q') {
      char ack = 'E';
      // Opened afresh for each command and closed before the answer is written, so the child holds
      // no database lock while the test goes on.
      if (auto db = open_core_db(dir)) {
        if (auto tx = db->begin_transaction()) {
          const auto id = base::Uuid::new_v4();
          if (cmd == 'm') {
            const m::Account a{"meta", "http://x", m::SecretKey::generate()};
            m::MetaV2 v;
            v.id = id;
            v.parent = id;
            v.owner = m::account_public_key(a);
            (void)db->table<kLocalMetadata>().insert(id,
                                                     m::SignedMeta{{m::Meta{v}, 1}, {}, v.owner});
          } else if (cmd == 'p') {
            (void)db->table<kLastExtractedPanic>().set(42);
            (void)db->table<kClientId>().set(id);
          } else if (cmd == 'a') {
            (void)db->table<kAccount>().set(
                m::Account{"bob", "http://x", m::SecretKey::generate()});
          }
          if (db->commit_transaction(std::move(*tx))) ack = 'k';
        }
      }
      if (::write(out, &ack, 1) != 1) return;
    }
    // 'q' ends the loop before the answer inside it, and the parent's run is still waiting for a
    // byte.
    if (cmd == 'q') (void)::write(out, "k", 1);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

std::vector<std::size_t> drain(runtime::Receiver<CoreEvent>& rx) {
  std::vector<std::size_t> kinds;
  // Takes only what is already queued and does not wait, so an event must be queued by the time
  // rw_transaction returns to be seen here.
  while (auto e = rx.try_recv())  // the status subscriber's own StatusUpdated aside
    if (!std::holds_alternative<core::core_event::StatusUpdated>(*e)) kinds.push_back(e->index());
  return kinds;
}

// Positions of the alternatives in the CoreEvent variant, as index() reports them; reordering the
// variant changes these.
constexpr std::size_t kIpc = 2;
constexpr std::size_t kSignedIn = 6;

Config config_for(const TempDir& dir) {
  Config c;
  c.writeable_path = dir.str();
  return c;
}

TEST(TransactionsAcrossProcesses, WritesOfAnotherProcessArriveWithTheNextWriteTransaction) {
  TempDir dir;
  ASSERT_TRUE(open_core_db(dir.str()));
  // Forked before the runtime starts its worker, since fork copies only the calling thread and a
  // lock held by another would stay locked in the child.
  OtherProcess b(dir.str());
  auto rt = runtime::Runtime::build({.workers = 1});
  ASSERT_TRUE(rt);
  auto a = start::init(config_for(dir), **rt);
  ASSERT_TRUE(a) << base::debug_string(a.error());
  auto rx = a->events.subscribe();

  ASSERT_EQ(b.run('m'), 'k');
  // A read transaction does not replay the log, so the other process's record is still unseen.
  EXPECT_TRUE(ro_transaction(*a)->table<kLocalMetadata>().get().empty());
  {
    auto tx = rw_transaction(*a);
    ASSERT_TRUE(tx);
    EXPECT_EQ((*tx)->table<kLocalMetadata>().get().size(), 1u);
  }
  EXPECT_EQ(drain(rx), std::vector<std::size_t>{kIpc});
  // The replayed change is now part of the sequence number taken before begin, so nothing counts
  // as newer and no event follows.
  ASSERT_TRUE(rw_transaction(*a));
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(ro_transaction(*a)->table<kLocalMetadata>().get().size(), 1u);

  // Tables nobody listens for move without an event.
  ASSERT_EQ(b.run('p'), 'k');
  {
    auto tx = rw_transaction(*a);
    ASSERT_TRUE(tx);
    EXPECT_EQ((*tx)->table<kLastExtractedPanic>().get(), 42);
  }
  EXPECT_TRUE(drain(rx).empty());

  // An account stored elsewhere fills the empty keychain, once.
  EXPECT_FALSE(a->keychain.cached_account());
  ASSERT_EQ(b.run('a'), 'k');
  ASSERT_TRUE(rw_transaction(*a));
  // The account table is watched too, so one commit gives both events, the sign-in first because
  // the keychain is filled before the watched tables are tested.
  EXPECT_EQ(drain(rx), (std::vector<std::size_t>{kSignedIn, kIpc}));
  ASSERT_TRUE(a->keychain.cached_account());
  EXPECT_EQ((*a->keychain.cached_account())->username, "bob");
  const auto key = *a->keychain.cached_public_key();

  ASSERT_EQ(b.run('a'), 'k');
  ASSERT_TRUE(rw_transaction(*a));
  // The second account has a new key, but the keychain already holds one: the table moves, the
  // cached key stays.
  EXPECT_EQ(drain(rx), std::vector<std::size_t>{kIpc});
  EXPECT_EQ(*a->keychain.cached_public_key(), key);

  // This process's own commits raise nothing.
  {
    auto tx = rw_transaction(*a);
    ASSERT_TRUE(tx);
    (void)(*tx)->table<kLastSynced>().set(7);
    ASSERT_TRUE(tx->commit());
  }
  ASSERT_TRUE(rw_transaction(*a));
  EXPECT_TRUE(drain(rx).empty());
}

TEST(Transactions, DroppedCommitsFailedBodyAbortsAndAnEmptyCommitWritesNothing) {
  TempDir dir;
  auto rt = runtime::Runtime::build({.workers = 1});
  ASSERT_TRUE(rt);
  {
    auto ks = start::init(config_for(dir), **rt);
    ASSERT_TRUE(ks);
    {
      auto tx = rw_transaction(*ks);
      ASSERT_TRUE(tx);
      (void)(*tx)->table<kLastSynced>().set(11);
    }  // dropped: committed
    auto failed = in_write_transaction(*ks, [](WriteTx& tx) -> Result<int> {
      (void)tx->table<kLastSynced>().set(99);
      (void)tx->table<kRoot>().set(base::Uuid::new_v4());
      return fail(KsErrKind::FileNonexistent);
    });
    // The body set both tables before failing; the abort must bring back 11 and leave the root
    // unset.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), KsErrKind::FileNonexistent);
    EXPECT_EQ(ro_transaction(*ks)->table<kLastSynced>().get(), 11);
    EXPECT_FALSE(ro_transaction(*ks)->table<kRoot>().get());

    const auto size = std::filesystem::file_size(dir.path / "CoreV5" / "db.0.log");
    auto empty = in_write_transaction(*ks, [](WriteTx&) -> Result<int> { return 5; });
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 5);
    EXPECT_EQ(std::filesystem::file_size(dir.path / "CoreV5" / "db.0.log"), size);

    // The abort left the database usable.
    auto ok = in_write_transaction(*ks, [](WriteTx& tx) -> Result<void> {
      (void)tx->table<kLastSynced>().set(12);
      return {};
    });
    ASSERT_TRUE(ok) << base::debug_string(ok.error());
  }
  // The core handle is gone by now, so these values come from disk and not from its memory.
  auto db = open_core_db(dir.str());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->table<kLastSynced>().get(), 12);
  EXPECT_FALSE(db->table<kRoot>().get());
}

TEST(Transactions, AWriteOnAReadOnlyDatabaseReachesTheCaller) {
  TempDir dir;
  ASSERT_TRUE(open_core_db(dir.str()));
  auto rt = runtime::Runtime::build({.workers = 1});
  ASSERT_TRUE(rt);
  Config c = config_for(dir);
  c.read_only = true;
  auto ks = start::init(c, **rt);
  ASSERT_TRUE(ks);
  // The body would succeed, so the error can only come from beginning the transaction, which
  // in_write_transaction returns without running the body.
  auto r = in_write_transaction(*ks, [](WriteTx&) -> Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KsErrKind::Unexpected);
  EXPECT_NE(r.error().kind().unexpected_text()->find("ReadOnly"), std::string::npos);
  EXPECT_TRUE(ro_transaction(*ks)->table<kAccount>().get() == std::nullopt);
}

}  // namespace
}  // namespace ks::core
