#include "ks/status/status.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <future>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "ks/core/test_support.h"
#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/runtime/broadcast.h"
#include "ks/status/kept_figures.h"
#include "ks/status/usage.h"
#include "ks/status/views.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/tree_usage.h"
#include "ks/tree/tree_test_fixture.h"

namespace ks::status {
namespace {

namespace m = ks::model;
namespace ev = core::core_event;
namespace inc = core::sync_increment;
using base::Uuid;
using Clock = std::chrono::steady_clock;

TEST(TimeAgo, EdgesOfEachRow) {
  const struct {
    std::int64_t elapsed_ms;
    const char* text;
  } cases[] = {
      {-5'000, "just now"},
      {0, "just now"},
      {59'999, "just now"},
      {60'000, "1 minute ago"},
      {119'999, "1 minute ago"},
      {120'000, "2 minutes ago"},
      {3'600'000, "1 hour ago"},
      {7'199'999, "1 hour ago"},
      {7'200'000, "2 hours ago"},
      {86'400'000, "1 day ago"},
      {604'800'000, "1 week ago"},
      {13 * 86'400'000LL, "1 week ago"},
      {2'419'199'000, "3 weeks ago"},
      {2'419'200'000, "1 month ago"},
      {30 * 86'400'000LL, "1 month ago"},
      {4'838'400'000, "2 months ago"},
      {365 * 86'400'000LL, "13 months ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_ago_text(c.elapsed_ms), c.text) << c.elapsed_ms;
  EXPECT_EQ(format_time_ago(0, 123'456'789), "never");
  EXPECT_EQ(format_time_ago(1'000'000, 1'000'000 - 90'000), "just now");  // in the future
  EXPECT_EQ(format_time_ago(1'000'000, 1'000'000 + 90'000), "1 minute ago");
}

// The runtime's shutdown waits for the subscriber; what it has not worked through by then nobody
// will read, so it is dropped. A push of many documents queues more events than the subscriber
// can keep up with, and draining them kept a finished command from exiting for minutes.
TEST(StatusSubscriber, ShutdownDropsTheEventsStillQueued) {
  test::TempDir tmp;
  auto rt = std::move(*runtime::Runtime::build({.workers = 1}));
  core::Config c;
  c.writeable_path = tmp.str();
  c.client_type = core::ClientType::Cli;
  auto k = start::init(c, *rt);
  ASSERT_TRUE(k) << base::debug_string(k.error());
  std::atomic<int> queries{0};
  set_pending_shares_query([&](const core::Ks&) -> Result<bool> {
    queries.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  });
  constexpr int kEvents = 200;
  for (int i = 0; i < kEvents; ++i) core::queue_event(k->events, core::core_event::IpcChangesApplied{});
  rt->shutdown();
  set_pending_shares_query({});
  EXPECT_LT(queries.load(), kEvents);
}

TEST(UsageRefresh, WaitsTheRestOfSixtySecondsAfterTheLastOne) {
  const auto now = Clock::now();
  EXPECT_EQ(usage_refresh_wait(std::nullopt, now), Clock::duration::zero());
  EXPECT_EQ(usage_refresh_wait(now - std::chrono::seconds(20), now), std::chrono::seconds(40));
  EXPECT_EQ(usage_refresh_wait(now - std::chrono::seconds(60), now), Clock::duration::zero());
  EXPECT_EQ(usage_refresh_wait(now - std::chrono::minutes(5), now), Clock::duration::zero());
  EXPECT_EQ(usage_refresh_wait(now, now), std::chrono::seconds(60));
}

TEST(UsageMetrics, SumsOfTheBreakdown) {
  const Uuid a = Uuid::new_v4(), b = Uuid::new_v4(), c = Uuid::new_v4(),
             d = Uuid::new_v4();
  // The synced root; a new document of 500 bytes; a document deleted locally (4000 + 1000);
  // one shrunk from 100 to 40.
  std::vector<UsageBreakdownEntry> entries = {
      {a, 1000, 1000}, {b, 0, 1500}, {c, 5000, 0}, {d, 1100, 1040}};
  auto u = compute_usage_metrics(entries, std::nullopt);
  EXPECT_EQ(u.synced, m::usage_item(7100));
  EXPECT_EQ(u.added, m::usage_item(1500));
  EXPECT_EQ(u.freed, m::usage_item(5060));
  EXPECT_EQ(u.local, m::usage_item(3540));
  EXPECT_EQ(u.local.readable, "3.54 KB");
  EXPECT_FALSE(u.data_cap);
  auto capped = compute_usage_metrics({}, 1'000'000'000);
  EXPECT_EQ(capped.synced, m::usage_item(0));
  EXPECT_EQ(capped.synced.readable, "0 B");
  ASSERT_TRUE(capped.data_cap);
  EXPECT_EQ(capped.data_cap->readable, "1 GB");
}

// A core whose status nobody else writes: read-only cores start no subscriber, so every event on
// the bus is one this test caused.
class StatusRecord : public testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::build({.workers = 2}));
    core::Config c;
    c.writeable_path = tmp_.str();
    c.client_type = core::ClientType::Cli;
    { ASSERT_TRUE(start::init(c, *rt_)); }  // creates the database
    c.read_only = true;
    auto k = start::init(c, *rt_);
    ASSERT_TRUE(k) << base::debug_string(k.error());
    core_.emplace(std::move(*k));
    rx_.emplace(core::subscribe(core_->events));
  }
  void TearDown() override { set_pending_shares_query({}); }

  std::size_t status_updates() {
    std::size_t n = 0;
    while (auto e = rx_->try_recv()) n += std::holds_alternative<core::core_event::StatusUpdated>(*e);
    return n;
  }
  Result<void> apply(const core::CoreEvent& e) { return update_status(*core_, *rt_, e); }
  static core::CoreEvent sync(core::SyncIncrement i) { return core::core_event::Sync{std::move(i)}; }

  test::TempDir tmp_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::optional<core::Ks> core_;
  std::optional<core::EventReceiver> rx_;
};

TEST_F(StatusRecord, EveryRewriteAndNothingElseSendsStatusUpdated) {
  EXPECT_EQ(get_status(*core_), m::initial_status());
  set_status(*core_, get_status(*core_));
  EXPECT_EQ(status_updates(), 1u) << "set_status sends even when nothing changed";
  set_usage(*core_, get_status(*core_).usage);
  EXPECT_EQ(status_updates(), 0u) << "equal usage";
  m::UsageMetrics more = get_status(*core_).usage;
  more.data_cap = m::usage_item(5000);
  set_usage(*core_, more);
  EXPECT_EQ(status_updates(), 1u);
  EXPECT_EQ(get_status(*core_).usage, more);

  ASSERT_TRUE(apply(core::core_event::PendingSharesChanged{}));
  ASSERT_TRUE(apply(core::core_event::StatusUpdated{}));
  EXPECT_EQ(status_updates(), 0u);
  // Nothing changed locally: the list stays empty, so nothing is written.
  ASSERT_TRUE(apply(core::core_event::MetadataChanged{core::actor::User{}}));
  ASSERT_TRUE(apply(core::core_event::DocumentWritten{Uuid::new_v4(), core::actor::Sync{}}));
  EXPECT_EQ(status_updates(), 0u);

  // A stale copy never carries old usage back.
  m::Status stale = get_status(*core_);
  stale.usage = m::initial_status().usage;
  stale.offline = true;
  set_status(*core_, stale);
  EXPECT_EQ(get_status(*core_).usage, more);
  EXPECT_TRUE(get_status(*core_).offline);
}

TEST_F(StatusRecord, SyncProgressAndOutcomes) {
  const Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
  m::Status leftover = get_status(*core_);
  leftover.unexpected_sync_problem = "unexpected error X: y";
  leftover.sync_status = "never";
  set_status(*core_, leftover);
  (void)status_updates();

  ASSERT_TRUE(apply(sync(core::sync_increment::SyncStarted{})));
  auto s = get_status(*core_);
  EXPECT_TRUE(s.syncing);
  EXPECT_FALSE(s.unexpected_sync_problem);
  EXPECT_FALSE(s.sync_status);
  ASSERT_TRUE(apply(sync(core::sync_increment::PushingDocument{a, true})));
  ASSERT_TRUE(apply(sync(core::sync_increment::PushingDocument{a, true})));
  ASSERT_TRUE(apply(sync(core::sync_increment::PushingDocument{b, true})));
  ASSERT_TRUE(apply(sync(core::sync_increment::PullingDocument{b, true})));
  EXPECT_EQ(get_status(*core_).pushing_files, (std::vector<Uuid>{a, a, b}));
  ASSERT_TRUE(apply(sync(core::sync_increment::PushingDocument{a, false})));
  ASSERT_TRUE(apply(sync(core::sync_increment::PushingDocument{Uuid::new_v4(), false})));
  EXPECT_EQ(get_status(*core_).pushing_files, (std::vector<Uuid>{b}));
  EXPECT_EQ(get_status(*core_).pulling_files, (std::vector<Uuid>{b}));
  EXPECT_EQ(status_updates(), 7u) << "one per increment, removals of absent ids included";

  const struct {
    std::optional<KsErrKind> kind;
    bool offline, out_of_space, update_required;
    std::optional<std::string> problem;
  } outcomes[] = {
      {KsErrKind::ServerUnreachable, true, false, false, std::nullopt},
      {std::nullopt, false, false, false, std::nullopt},
      {KsErrKind::UsageIsOverDataCap, false, true, false, std::nullopt},
      {KsErrKind::ClientUpdateRequired, false, false, true, std::nullopt},
      {KsErrKind::FileNonexistent, false, false, false,
       "unexpected error FileNonexistent: " + KsErrKind(KsErrKind::FileNonexistent).user_text()},
  };
  for (const auto& o : outcomes) {
    ASSERT_TRUE(apply(sync(core::sync_increment::SyncStarted{})));
    ASSERT_TRUE(apply(sync(core::sync_increment::SyncFinished{o.kind})));
    s = get_status(*core_);
    const std::string what = base::debug_string(o.kind);
    EXPECT_FALSE(s.syncing) << what;
    EXPECT_TRUE(s.pushing_files.empty() && s.pulling_files.empty()) << what;
    EXPECT_EQ(s.offline, o.offline) << what;
    EXPECT_EQ(s.out_of_space, o.out_of_space) << what;
    EXPECT_EQ(s.update_required, o.update_required) << what;
    EXPECT_EQ(s.unexpected_sync_problem, o.problem) << what;
    // No local changes and no sync recorded in this database.
    EXPECT_EQ(s.sync_status, "never") << what;
  }
}

// Without an account the pending-shares query fails; so may it with one (a damaged tree). The
// record must still leave "syncing" when the sync ends.
TEST_F(StatusRecord, AFailingPendingSharesQueryDoesNotKeepTheSyncRunning) {
  set_pending_shares_query([](const core::Ks&) -> Result<bool> { return fail(KsErrKind::unexpected("damaged tree")); });
  m::Status s = get_status(*core_);
  s.pending_shares = true;
  set_status(*core_, s);
  ASSERT_TRUE(apply(sync(core::sync_increment::SyncStarted{})));
  ASSERT_TRUE(apply(sync(core::sync_increment::SyncFinished{std::nullopt})));
  EXPECT_FALSE(get_status(*core_).syncing);
  EXPECT_TRUE(get_status(*core_).pending_shares) << "what was known stays";
  ASSERT_TRUE(apply(core::core_event::IpcChangesApplied{}));
  EXPECT_EQ(get_status(*core_).sync_status, "never");

  set_pending_shares_query([](const core::Ks&) -> Result<bool> { return false; });
  ASSERT_TRUE(apply(core::core_event::IpcChangesApplied{}));
  EXPECT_FALSE(get_status(*core_).pending_shares);
}

TEST_F(StatusRecord, ServerRefreshesAreSpacedAndNeverTwoAtATime) {
  auto state = [&] {
    std::lock_guard lock(core_->usage_refresh->mu);
    return core_->usage_refresh->value;
  };
  // Without an account the refresh fails at once; its end is still recorded.
  schedule_usage_refresh(*core_, *rt_);
  for (int i = 0; i < 6000 && state().refresh_scheduled; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(state().refresh_scheduled);
  const auto first_end = state().last_refresh;
  ASSERT_TRUE(first_end);

  // The next one waits out the 60 seconds; asking again meanwhile adds nothing.
  schedule_usage_refresh(*core_, *rt_);
  schedule_usage_refresh(*core_, *rt_);
  EXPECT_TRUE(state().refresh_scheduled);
  rt_->shutdown();  // drops the waiting refresh
  EXPECT_TRUE(state().refresh_scheduled);
  EXPECT_EQ(state().last_refresh, first_end);
}

// A subscriber that fell behind lost the events that would end a sync's progress. Without a sync
// of this process running, that progress is dropped and the rest recomputed; while one runs, its
// progress stands (the events still coming will end it).
TEST_F(StatusRecord, ASubscriberThatFellBehindDropsOnlyTheProgressOfNoRunningSync) {
  for (const bool sync_running : {false, true}) {
    SCOPED_TRACE(sync_running ? "a sync runs" : "no sync runs");
    const Uuid pushing = Uuid::new_v4(), pulling = Uuid::new_v4();
    m::Status s = get_status(*core_);
    s.syncing = true;
    s.pushing_files = {pushing};
    s.pulling_files = {pulling};
    s.sync_status.reset();
    set_status(*core_, s);

    // Five events into two slots: the subscriber is told it missed three, then takes the two
    // kept, then sees the channel closed and returns.
    auto [tx, rx] = runtime::channel<core::CoreEvent>(2);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(ev::StatusUpdated{}));
    { auto gone = std::move(tx); }

    // The sync's own thread holds the guard for the whole sync.
    std::promise<void> held, done;
    std::jthread sync_thread;
    if (sync_running) {
      sync_thread = std::jthread([&] {
        std::lock_guard lock(core_->sync_guard->mu);
        held.set_value();
        done.get_future().wait();
      });
      held.get_future().wait();
    }
    status_subscriber_loop(*core_, *rt_, std::move(rx));

    if (sync_running) done.set_value();
    const m::Status after = get_status(*core_);
    EXPECT_EQ(after.syncing, sync_running);
    EXPECT_EQ(after.pushing_files, sync_running ? std::vector<Uuid>{pushing} : std::vector<Uuid>{});
    EXPECT_EQ(after.pulling_files, sync_running ? std::vector<Uuid>{pulling} : std::vector<Uuid>{});
    // The full recomputation ran either way: no local changes and no sync recorded.
    EXPECT_EQ(after.sync_status, "never");
  }
}

// A subscriber that fell behind reads on after what it lost, in the channel its own updates go
// to: working the loss told an update, which lost it the next event, and so on while it ran, so
// that it never worked another event; here the end of a sync that could not reach the server.
TEST_F(StatusRecord, ASubscriberThatFellBehindWorksTheEventsAfterTheLoss) {
  auto rx = core::subscribe(core_->events);
  for (std::size_t i = 0; i < core::kEventCapacity + 3; ++i) core::status_updated(core_->events);
  core::sync_progress(core_->events,
                      core::sync_increment::SyncFinished{KsErrKind::ServerUnreachable});
  std::jthread loop([&] { status_subscriber_loop(*core_, *rt_, std::move(rx)); });
  bool offline = false;
  for (int i = 0; i < 2000 && !offline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    offline = get_status(*core_).offline;
  }
  rt_->shutdown();  // ends the loop
  EXPECT_TRUE(offline) << "the sync's end was worked";
}

// Transfers that end in a burst leave the record together; what the record shows after each run
// of events is what one increment at a time leaves: every entry of an ended id goes, the others
// keep their order, and an event that ends a run (a start, another kind) is applied in its place.
TEST_F(StatusRecord, TransfersEndedInABurstLeaveTheRecordAsOneAtATimeWould) {
  const Uuid a = Uuid::new_v4(), b = Uuid::new_v4(), c = Uuid::new_v4(), d = Uuid::new_v4(),
             e = Uuid::new_v4();
  using Push = core::sync_increment::PushingDocument;
  using Pull = core::sync_increment::PullingDocument;
  const std::vector<core::CoreEvent> events = {
      sync(Push{a, true}),  sync(Push{b, true}),  sync(Push{a, true}),
      sync(Push{c, true}),  sync(Pull{b, true}),  sync(Push{a, false}),
      sync(Push{Uuid::new_v4(), false}),          sync(Pull{b, false}),
      sync(Push{d, true}),  sync(Push{d, false}), sync(Push{e, false}),
      sync(Push{e, true}),  sync(Push{c, false}), sync(Pull{c, true}),
  };
  m::Status s = get_status(*core_);
  s.pushing_files.clear();
  s.pulling_files.clear();
  set_status(*core_, s);
  auto [tx, rx] = runtime::channel<core::CoreEvent>(64);
  for (const auto& ev : events) ASSERT_TRUE(tx.send(ev));
  { auto gone = std::move(tx); }
  status_subscriber_loop(*core_, *rt_, std::move(rx));
  const m::Status after = get_status(*core_);
  EXPECT_EQ(after.pushing_files, (std::vector<Uuid>{b, e}));
  EXPECT_EQ(after.pulling_files, (std::vector<Uuid>{c}));
  // The same events one at a time.
  set_status(*core_, s);
  for (const auto& ev : events) ASSERT_TRUE(apply(ev));
  EXPECT_EQ(get_status(*core_).pushing_files, after.pushing_files);
  EXPECT_EQ(get_status(*core_).pulling_files, after.pulling_files);
}

}  // namespace
}  // namespace ks::status

namespace ks::status {
namespace {

// The pending-shares answer is kept for tables that have not moved since it was found: every
// write of either table, one that keeps its size included, finds it again.
TEST(PendingSharesAnswer, FollowsEveryWriteOfTheTables) {
  test::TempDir dir;
  core::Config c;
  c.writeable_path = dir.str();
  auto b = start::init_blocking(c);
  ASSERT_TRUE(b) << base::debug_string(b.error());
  const core::Ks& ks = b->core;
  tree::testing::TreeFixture fx;
  auto& alice = fx.user("alice");
  auto& bob = fx.user("bob");
  auto put = [&](bool in_local, const Uuid& id) {
    auto r = core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
      if (in_local) (void)tx->table<core::kLocalMetadata>().insert(id, *fx.meta(id));
      else (void)tx->table<core::kBaseMetadata>().insert(id, *fx.meta(id));
      return {};
    });
    ASSERT_TRUE(r);
  };
  ASSERT_TRUE(core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
    (void)tx->table<core::kAccount>().set(alice.account);
    (void)tx->table<core::kRoot>().set(alice.root);
    (void)tx->table<core::kBaseMetadata>().insert(alice.root, *fx.base.get(alice.root));
    return {};
  }));
  ASSERT_TRUE(ks.keychain.cache_account(alice.account));
  auto pending = [&] {
    auto p = has_pending_shares(ks);
    EXPECT_TRUE(p) << base::debug_string(p.error());
    return p && *p;
  };

  auto team = fx.add(bob.root, "team", m::file_type::Folder{});
  put(false, team);
  EXPECT_FALSE(pending());
  EXPECT_FALSE(pending()) << "asked again over the same tables";
  fx.share(team, bob, alice, m::UserAccessMode::Read);
  put(false, team);  // the same size, another value
  EXPECT_TRUE(pending());
  auto link = fx.add(alice.root, "team", m::file_type::Link{team}, &alice, true);
  put(true, link);
  EXPECT_FALSE(pending()) << "placed by a link made here";
  ASSERT_TRUE(core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
    (void)tx->table<core::kLocalMetadata>().clear();
    return {};
  }));
  EXPECT_TRUE(pending()) << "the link is gone";
}

}  // namespace
}  // namespace ks::status

namespace ks::status {
namespace {

// The usage sums and the pending-shares answer a process found are what the next one shows
// while the tables show what they were found from, and only then: here the kept file carries
// figures no measure gives, so that what is shown tells where it came from.
TEST(KeptStatusFigures, AreUsedExactlyWhileTheTablesShowWhatTheyWereFoundFrom) {
  test::TempDir dir;
  core::Config c;
  c.writeable_path = dir.str();
  tree::testing::TreeFixture fx;
  auto& alice = fx.user("alice");
  auto doc = fx.add(alice.root, "a.md", m::file_type::Document{});
  std::filesystem::path db_dir;
  core::UsageMeasured from;
  std::uint64_t measured = 0;
  {
    auto b = start::init_blocking(c);
    ASSERT_TRUE(b) << base::debug_string(b.error());
    const core::Ks& ks = b->core;
    ASSERT_TRUE(core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
      (void)tx->table<core::kAccount>().set(alice.account);
      (void)tx->table<core::kRoot>().set(alice.root);
      (void)tx->table<core::kBaseMetadata>().insert(alice.root, *fx.base.get(alice.root));
      (void)tx->table<core::kBaseMetadata>().insert(doc, *fx.base.get(doc));
      return {};
    }));
    ASSERT_TRUE(ks.keychain.cache_account(alice.account));
    auto u = get_usage(ks);
    ASSERT_TRUE(u) << base::debug_string(u.error());
    measured = u->synced.exact;
    auto p = has_pending_shares(ks);
    ASSERT_TRUE(p);
    EXPECT_FALSE(*p);
    auto tx = core::ro_transaction(ks);
    db_dir = tx->log().dir();
    const auto& base = tx->table<core::kBaseMetadata>();
    const auto& local = tx->table<core::kLocalMetadata>();
    from = {alice.pk, core::table_change(base), base.get().size(), core::table_change(local),
            local.get().size()};
  }
  EXPECT_EQ(measured, 2 * kPerFileAllowance);
  const std::uint64_t usage[] = {123456, 0, 0};
  write_kept_figures(db_dir, kUsageFiguresName, from, usage);
  const std::uint64_t pending[] = {0, 1};  // asked without attachments listed, as `c` asks
  write_kept_figures(db_dir, kPendingSharesName, from, pending);

  auto b = start::init_blocking(c);
  ASSERT_TRUE(b) << base::debug_string(b.error());
  const core::Ks& ks = b->core;
  ASSERT_TRUE(ks.keychain.cached_public_key()) << "the account comes from the database";
  EXPECT_EQ(get_usage(ks)->synced.exact, 123456u);
  EXPECT_TRUE(*has_pending_shares(ks));
  // One write of the last-synced table, of the same size: the kept figures no longer count.
  ASSERT_TRUE(core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
    (void)tx->table<core::kBaseMetadata>().insert(doc, *fx.base.get(doc));
    return {};
  }));
  EXPECT_EQ(get_usage(ks)->synced.exact, measured);
  EXPECT_FALSE(*has_pending_shares(ks));
}

// Sums brought up to date by the keys a commit touched are kept as a measure's are: the next
// process finds them for the tables as they stand, not only for the ones last measured whole.
TEST(KeptStatusFigures, SumsFollowedByTheTouchedKeysAreKeptToo) {
  test::TempDir dir;
  core::Config c;
  c.writeable_path = dir.str();
  tree::testing::TreeFixture fx;
  auto& alice = fx.user("alice");
  auto doc = fx.add(alice.root, "a.md", m::file_type::Document{});
  std::uint64_t local = 0;
  {
    auto b = start::init_blocking(c, {.status = false});
    ASSERT_TRUE(b) << base::debug_string(b.error());
    const core::Ks& ks = b->core;
    ASSERT_TRUE(core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
      (void)tx->table<core::kAccount>().set(alice.account);
      (void)tx->table<core::kRoot>().set(alice.root);
      (void)tx->table<core::kBaseMetadata>().insert(alice.root, *fx.base.get(alice.root));
      (void)tx->table<core::kBaseMetadata>().insert(doc, *fx.base.get(doc));
      return {};
    }));
    ASSERT_TRUE(ks.keychain.cache_account(alice.account));
    ASSERT_TRUE(get_usage(ks));
    const auto note = fx.add(alice.root, "b.md", m::file_type::Document{}, nullptr, true);
    ASSERT_TRUE(core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
      (void)tx->table<core::kLocalMetadata>().insert(note, *fx.meta(note));
      return {};
    }));
    const auto before = usage_measures();
    auto u = get_usage(ks);
    ASSERT_TRUE(u) << base::debug_string(u.error());
    ASSERT_EQ(usage_measures().followed, before.followed + 1) << "followed, not measured whole";
    local = u->local.exact;
  }
  EXPECT_EQ(local, 3 * kPerFileAllowance);
  auto b = start::init_blocking(c, {.status = false});
  ASSERT_TRUE(b) << base::debug_string(b.error());
  const auto before = usage_measures();
  auto u = get_usage(b->core);
  ASSERT_TRUE(u) << base::debug_string(u.error());
  EXPECT_EQ(u->local.exact, local);
  EXPECT_EQ(usage_measures().whole, before.whole) << "the kept figures were used";
}

}  // namespace
}  // namespace ks::status

namespace ks::status {
namespace {

// A core on the data directory `dir` without the status subscriber: the test drives the record
// through update_status.
Result<core::Ks> core_without_subscriber(const test::TempDir& dir, runtime::Runtime& rt) {
  core::Config c;
  c.writeable_path = dir.str();
  c.client_type = core::ClientType::Cli;
  return start::init(c, rt, {.status = false});
}

// The ids of the local-changes table, in the order the status lists them.
std::vector<Uuid> table_ids(const core::Ks& ks) {
  auto tx = core::ro_transaction(ks);
  auto ids = tx->table<core::kLocalMetadata>().keys();
  std::sort(ids.begin(), ids.end());
  return ids;
}

// One core on a data directory of its own, without the subscriber, and files to list.
class LocalChangesOfOneCore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(made) << base::debug_string(made.error()); }
  test::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::build({.workers = 2}));
  Result<core::Ks> made = core_without_subscriber(dir, *rt);
  tree::testing::TreeFixture fx;
};

// The list of local changes is read again only when the table moved since the subscriber read
// it last, by whichever event: a table that comes back to an earlier size and emptiness (a
// merge empties it on every sync) is read again all the same, and a burst of events queued
// behind one another leaves the list, and the events after it, as one at a time would.
TEST_F(LocalChangesOfOneCore, FollowTheTableThroughEveryEventThatReadsIt) {
  const core::Ks& ks = *made;
  auto& alice = fx.user("alice");
  auto write = [&](auto&& change) {
    ASSERT_TRUE(core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
      change(tx->table<core::kLocalMetadata>());
      return {};
    }));
  };
  auto put = [&](const Uuid& id) {
    write([&](auto& local) { (void)local.insert(id, *fx.meta(id)); });
  };
  auto table = [&] { return table_ids(ks); };
  auto apply = [&](const core::CoreEvent& e) { ASSERT_TRUE(update_status(ks, *rt, e)); };
  const core::CoreEvent changed = core::core_event::MetadataChanged{core::actor::User{}};

  apply(changed);
  EXPECT_TRUE(get_status(ks).dirty_locally.empty());
  // Read by other events, each time from a table of one file, then emptied: the empty table the
  // list was read from by this kind of event before is read again.
  const auto a = fx.add(alice.root, "a", m::file_type::Document{});
  const auto b = fx.add(alice.root, "b", m::file_type::Document{});
  put(a);
  apply(core::core_event::IpcChangesApplied{});
  EXPECT_EQ(get_status(ks).dirty_locally, std::vector<Uuid>{a});
  write([&](auto& local) { (void)local.clear(); });
  apply(changed);
  EXPECT_TRUE(get_status(ks).dirty_locally.empty()) << "emptied after a read by another event";
  put(b);
  apply(core::core_event::Sync{core::sync_increment::SyncFinished{std::nullopt}});
  EXPECT_EQ(get_status(ks).dirty_locally, std::vector<Uuid>{b});
  write([&](auto& local) { (void)local.clear(); });
  apply(core::core_event::DocumentWritten{b, core::actor::User{}});
  EXPECT_TRUE(get_status(ks).dirty_locally.empty()) << "emptied after the end of a sync";
  put(a);
  apply(changed);
  EXPECT_EQ(get_status(ks).dirty_locally, std::vector<Uuid>{a});
  put(a);
  put(b);
  write([&](auto& local) { (void)local.remove(b); });
  put(b);  // the same size again, another table
  apply(changed);
  EXPECT_EQ(get_status(ks).dirty_locally, table());
  rt->shutdown();

  // The subscriber itself, fed a burst: the list ends as the table stands, and the event after
  // the burst is worked after it.
  auto rt2 = std::move(*runtime::Runtime::build({.workers = 2}));
  ASSERT_TRUE(compute_status(ks, *rt2));
  std::vector<Uuid> more;
  for (int i = 0; i < 40; ++i) {
    more.push_back(fx.add(alice.root, "f" + std::to_string(i), m::file_type::Document{}));
    put(more.back());
    core::meta_changed(ks.events, core::actor::User{});
  }
  core::sync_progress(ks.events, core::sync_increment::SyncStarted{});
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const auto s = get_status(ks);
    if (s.syncing && s.dirty_locally == table()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto s = get_status(ks);
  EXPECT_TRUE(s.syncing);
  EXPECT_EQ(s.dirty_locally, table());
  EXPECT_EQ(s.dirty_locally.size(), 42u);
  rt2->shutdown();
}

// The record's list follows a change of a few files by those keys alone, not by a copy of the
// whole list (which on a large account cost more than the change); a list the record took from
// elsewhere (another event read the table whole) is copied once, and then followed again.
TEST_F(LocalChangesOfOneCore, TheRecordFollowsByTheKeysThatMovedNotACopy) {
  const core::Ks& ks = *made;
  auto& alice = fx.user("alice");
  std::vector<Uuid> ids;
  for (int i = 0; i < 300; ++i)
    ids.push_back(fx.add(alice.root, "f" + std::to_string(i), m::file_type::Document{}));
  std::size_t next = 0;
  auto change = [&](int removes) {
    ASSERT_TRUE(core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
      auto& local = tx->table<core::kLocalMetadata>();
      for (int i = 0; i < removes; ++i) (void)local.remove(ids[(next + 7 * i) % next]);
      const auto& id = ids[next++];
      (void)local.insert(id, *fx.meta(id));
      return {};
    }));
  };
  const core::CoreEvent changed = core::core_event::MetadataChanged{core::actor::User{}};
  auto apply = [&](const core::CoreEvent& e) { ASSERT_TRUE(update_status(ks, *rt, e)); };
  for (int i = 0; i < 200; ++i) change(0);
  apply(changed);
  ASSERT_EQ(get_status(ks).dirty_locally, table_ids(ks));
  const auto copied = local_change_reads().copied;
  for (int step = 0; step < 40; ++step) {
    change(step % 3);
    apply(changed);
    ASSERT_EQ(get_status(ks).dirty_locally, table_ids(ks)) << "step " << step;
  }
  EXPECT_EQ(local_change_reads().copied, copied) << "followed by the keys alone";
  change(1);
  apply(core::core_event::IpcChangesApplied{});
  EXPECT_EQ(get_status(ks).dirty_locally, table_ids(ks));
  change(1);
  apply(changed);
  EXPECT_EQ(get_status(ks).dirty_locally, table_ids(ks));
  EXPECT_EQ(local_change_reads().copied, copied + 1) << "copied once after a list from elsewhere";
  change(0);
  apply(changed);
  EXPECT_EQ(get_status(ks).dirty_locally, table_ids(ks));
  EXPECT_EQ(local_change_reads().copied, copied + 1);
  rt->shutdown();
}

// A file of the local-changes table, as both processes below write them.
m::SignedMeta local_meta(const Uuid& id, std::uint64_t stamp) {
  static const m::Account account{"meta", "http://x", m::SecretKey::generate()};
  m::MetaV2 v;
  v.id = id;
  v.parent = id;
  v.owner = m::account_public_key(account);
  return m::SignedMeta{{m::Meta{v}, static_cast<std::int64_t>(stamp)}, {}, v.owner};
}

// Another process on the data directory: on each command it catches up, then inserts a new
// file ('i'), writes one again or removes one of those it sees ('u', 'r', by the number that
// follows), or empties the table ('c'), and commits.
class TableWriter {
 public:
  explicit TableWriter(const std::string& dir) {
    int to[2], from[2];
    EXPECT_EQ(::pipe(to), 0);
    EXPECT_EQ(::pipe(from), 0);
    pid_ = ::fork();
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
  ~TableWriter() {
    (void)run('q', 0);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
    ::close(in_);
  }
  bool run(char cmd, std::uint32_t pick) {
    char msg[5] = {cmd};
    std::memcpy(msg + 1, &pick, 4);
    if (::write(out_, msg, 5) != 5) return false;
    char ack = 0;
    return ::read(in_, &ack, 1) == 1 && ack == 'k';
  }

 private:
  static void serve(const std::string& dir, int in, int out) {
    auto db = core::open_core_db(dir);
    if (!db) return;
    char msg[5];
    std::uint64_t stamp = 1u << 20;
    while (::read(in, msg, 5) == 5 && msg[0] != 'q') {
      std::uint32_t pick = 0;
      std::memcpy(&pick, msg + 1, 4);
      char ack = 'E';
      if (auto tx = db->begin_transaction()) {
        auto& local = db->table<core::kLocalMetadata>();
        const auto keys = local.keys();
        if (msg[0] == 'i' || keys.empty()) {
          const auto id = Uuid::new_v4();
          (void)local.insert(id, local_meta(id, ++stamp));
        } else if (msg[0] == 'u') {
          const auto& id = keys[pick % keys.size()];
          (void)local.insert(id, local_meta(id, ++stamp));
        } else if (msg[0] == 'r') {
          (void)local.remove(keys[pick % keys.size()]);
        } else {
          (void)local.clear();
        }
        if (db->commit_transaction(std::move(*tx))) ack = 'k';
      }
      if (::write(out, &ack, 1) != 1) return;
    }
    (void)::write(out, "k", 1);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

// The list follows the table by the keys each commit of this process touched, and stays the
// table's list when another process writes between them, empties it, or writes it again: after
// every step of a random run of both, and every kind of event that reads it, the list is the
// table's. KS_LOCAL_CHANGES_SEEDS runs more seeds than the three of the suite.
TEST(LocalChangesList, FollowsEachCommitExactlyBesideAnotherProcess) {
  const char* more = std::getenv("KS_LOCAL_CHANGES_SEEDS");
  const int seeds = more ? std::max(1, std::atoi(more)) : 3;
  for (int seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    test::TempDir dir;
    ASSERT_TRUE(core::open_core_db(dir.str()));
    TableWriter other(dir.str());
    auto rt = std::move(*runtime::Runtime::build({.workers = 2}));
    auto made = core_without_subscriber(dir, *rt);
    ASSERT_TRUE(made) << base::debug_string(made.error());
    const core::Ks& ks = *made;
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    std::uint64_t stamp = 1;
    const auto before = local_change_reads();
    for (int step = 0; step < 150; ++step) {
      const std::uint32_t roll = rng() % 100, pick = rng();
      if (roll < 20) {
        const char cmd = roll < 1 ? 'c' : roll < 10 ? 'i' : roll < 14 ? 'u' : 'r';
        ASSERT_TRUE(other.run(cmd, pick));
      } else {
        ASSERT_TRUE(core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
          auto& local = tx->table<core::kLocalMetadata>();
          const auto keys = local.keys();
          // Now and then several changes in one commit, one key written twice.
          const int changes = roll < 30 ? 3 : 1;
          for (int i = 0; i < changes; ++i) {
            const std::uint32_t what = (pick >> (8 * i)) % 100;
            if (keys.empty() || what < 50) {
              const auto id = Uuid::new_v4();
              (void)local.insert(id, local_meta(id, ++stamp));
              if (what < 5) (void)local.remove(id);
            } else if (what < 70) {
              const auto& id = keys[pick % keys.size()];
              (void)local.insert(id, local_meta(id, ++stamp));
            } else if (what < 99) {
              (void)local.remove(keys[(pick / 7 + i) % keys.size()]);
            } else {
              (void)local.clear();
            }
          }
          return {};
        }));
      }
      const std::uint32_t how = rng() % 10;
      const core::CoreEvent event =
          how < 6   ? core::CoreEvent{core::core_event::MetadataChanged{core::actor::User{}}}
          : how < 9 ? core::CoreEvent{core::core_event::DocumentWritten{Uuid::new_v4(),
                                                                        core::actor::User{}}}
                    : core::CoreEvent{core::core_event::IpcChangesApplied{}};
      ASSERT_TRUE(update_status(ks, *rt, event));
      ASSERT_EQ(get_status(ks).dirty_locally, table_ids(ks)) << "step " << step;
    }
    const auto after = local_change_reads();
    // Most steps are followed by their keys alone; another process's writes, a clear and the
    // event that reads the whole list by its nature read the table whole.
    EXPECT_GT(after.followed - before.followed, 50u);
    rt->shutdown();
  }
}

// The usage sums follow the local changes by the keys each commit touched, and stay what a
// measure of the whole tables gives through a random run of changes that reach below the files
// touched: files deleted and brought back, folders deleted with what lies in them, moves in and
// out of deleted folders, attachments folders of documents deleted, sizes changed, changes
// taken back to the last-synced value, and now and then a table emptied.
TEST(UsageSums, FollowTheLocalChangesExactly) {
  test::TempDir dir;
  core::Config c;
  c.writeable_path = dir.str();
  tree::testing::TreeFixture fx;
  auto& alice = fx.user("alice");
  std::vector<Uuid> folders{alice.root}, files;
  std::vector<Uuid> docs;
  for (int i = 0; i < 6; ++i) {
    const auto& parent = folders[static_cast<std::size_t>(i) % folders.size()];
    if (i % 2 == 0) {
      folders.push_back(fx.add(parent, "d" + std::to_string(i), m::file_type::Folder{}));
      files.push_back(folders.back());
    } else {
      docs.push_back(fx.add(parent, "n" + std::to_string(i), m::file_type::Document{}));
      files.push_back(docs.back());
    }
  }
  auto b = start::init_blocking(c, {.status = false});
  ASSERT_TRUE(b) << base::debug_string(b.error());
  const core::Ks& ks = b->core;
  ASSERT_TRUE(core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
    (void)tx->table<core::kAccount>().set(alice.account);
    (void)tx->table<core::kRoot>().set(alice.root);
    for (const auto& [id, v] : fx.base.get()) (void)tx->table<core::kBaseMetadata>().insert(id, v);
    return {};
  }));
  ASSERT_TRUE(ks.keychain.cache_account(alice.account));
  auto whole = [&] {
    auto tx = core::ro_transaction(ks);
    auto synced_tree = tree::CachingTree(tree::CoreTree(&tx->table<core::kBaseMetadata>()));
    auto synced = tree::owned_file_sizes(synced_tree, alice.pk);
    auto local_tree = status_local_view(tx.db());
    auto local = tree::owned_file_sizes(local_tree, alice.pk);
    EXPECT_TRUE(synced && local);
    std::vector<UsageBreakdownEntry> entries;
    for (const auto& [id, bytes] : *local)
      entries.push_back({id, synced->contains(id) ? synced->at(id) : 0, bytes});
    for (const auto& [id, bytes] : *synced)
      if (!local->contains(id)) entries.push_back({id, bytes, 0});
    return compute_usage_metrics(entries, std::nullopt);
  };
  std::mt19937 rng(7);
  const auto pick = [&](const std::vector<Uuid>& from) { return from[rng() % from.size()]; };
  const auto before = usage_measures();
  for (int step = 0; step < 300; ++step) {
    const std::uint32_t roll = rng() % 100;
    std::vector<Uuid> written;
    bool cleared = false;
    if (roll < 25) {
      const bool folder = rng() % 3 == 0;
      written.push_back(fx.add(pick(folders), "f" + std::to_string(step),
                               folder ? m::FileType{m::file_type::Folder{}}
                                      : m::FileType{m::file_type::Document{}},
                               nullptr, true));
      (folder ? folders : docs).push_back(written.back());
      files.push_back(written.back());
    } else if (roll < 32) {
      // An attachments folder beside a document, with a file in it.
      const auto doc = pick(docs);
      const auto att = fx.add(m::meta_parent(tree::meta_of(*fx.meta(doc))), "att" +
                              std::to_string(step), m::file_type::Folder{}, nullptr, true, doc);
      const auto in = fx.add(att, "x", m::file_type::Document{}, nullptr, true);
      written = {att, in};
      files.push_back(att);
      files.push_back(in);
    } else if (roll < 55) {
      const auto id = pick(files);
      fx.change(id, [&](m::Meta& mm) { m::meta_is_deleted(mm) = !m::meta_is_deleted(mm); },
                nullptr, true);
      written.push_back(id);
    } else if (roll < 70) {
      const auto id = pick(files), to = pick(folders);
      if (id == to) continue;
      fx.change(id, [&](m::Meta& mm) { m::meta_parent(mm) = to; }, nullptr, true);
      written.push_back(id);
    } else if (roll < 85) {
      const auto id = pick(docs);
      fx.change(id, [&](m::Meta& mm) { m::meta_doc_size(mm) = rng() % 5000; }, nullptr, true);
      written.push_back(id);
    } else if (roll < 99) {
      const auto id = pick(files);
      if (!fx.local.get(id)) continue;
      (void)fx.local.remove(id);
      written.push_back(id);
      // A file made here and taken back is gone; what lay in it stays, without its parent.
      if (!fx.base.get(id))
        for (auto* list : {&files, &folders, &docs}) std::erase(*list, id);
    } else {
      (void)fx.local.clear();
      cleared = true;
      for (auto* list : {&files, &folders, &docs})
        std::erase_if(*list, [&](const Uuid& id) { return !fx.base.get(id); });
    }
    ASSERT_TRUE(core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
      auto& local = tx->table<core::kLocalMetadata>();
      if (cleared) (void)local.clear();
      for (const auto& id : written) {
        if (const auto* v = fx.local.get(id)) {
          (void)local.insert(id, *v);
        } else {
          (void)local.remove(id);
        }
      }
      return {};
    }));
    auto u = get_usage(ks);
    ASSERT_TRUE(u) << base::debug_string(u.error());
    const auto w = whole();
    ASSERT_EQ(u->synced.exact, w.synced.exact) << "step " << step;
    ASSERT_EQ(u->local.exact, w.local.exact) << "step " << step;
    ASSERT_EQ(u->added.exact, w.added.exact) << "step " << step;
    ASSERT_EQ(u->freed.exact, w.freed.exact) << "step " << step;
  }
  EXPECT_GT(usage_measures().followed - before.followed, 250u) << "followed, not measured whole";
}

}  // namespace
}  // namespace ks::status
