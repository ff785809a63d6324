// The status of a core driven by real events against the local server: local changes waiting,
// syncs that succeed, cannot reach the server, go over the data cap or fail otherwise, and the
// status computed when a core starts over a data directory; the figures a sync leaves beside
// the database for the next process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/core/usage_measured.h"
#include "ks/start/start.h"
#include "ks/service/account.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/status/kept_figures.h"
#include "ks/status/status.h"
#include "ks/status/usage.h"
#include "support/core_device.h"
#include "support/test_server.h"

namespace status_events_test {
namespace {

namespace m = ks::model;
namespace st = ks::status;
namespace svc = ks::service;
using base::Uuid;

// The subscriber runs on its own task: wait until the status shows what the test expects.
bool status_becomes(const ks::core::Ks& core, const std::function<bool(const m::Status&)>& pred) {
  for (int i = 0; i < 12000; ++i) {
    if (pred(st::get_status(core))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Text that deflate cannot shrink much, so that its stored size stays near its length.
std::string incompressible(std::size_t n) {
  std::string out;
  std::uint64_t x = 88172645463325252ull;
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out.push_back(static_cast<char>('!' + x % 90));
  }
  return out;
}

struct StatusDevice : test_support::CoreDevice {
  explicit StatusDevice(const test_support::TestServer& server) {
    auto made = svc::create_account(*core, "alice", server.base_url(), false);
    EXPECT_TRUE(made) << base::debug_string(made.error());
    root = svc::root(*core)->id;
  }
  Uuid doc(const std::string& name, const std::string& text) {
    auto f = svc::create_file(*core, name, root, m::file_type::Document{});
    EXPECT_TRUE(f);
    if (!text.empty()) {
      EXPECT_TRUE(svc::write_document(*core, f->id, base::to_bytes(text)));
    }
    return f->id;
  }
  std::string debug() const { return base::debug_string(st::get_status(*core)); }
  Uuid root;
};

TEST(StatusEvents, LocalChangesSyncsAndTheirOutcomes) {
  test_support::TestServer server({"--free-data-cap", "20000"});
  StatusDevice d(server);
  // Account creation pushes the root itself (no sync events): the sign-in brings the usage.
  ASSERT_TRUE(status_becomes(*d.core, [](const m::Status& s) {
    return !s.syncing && s.dirty_locally.empty() && s.usage.synced.exact == 1000;
  })) << d.debug();

  // A local change shows as waiting, and the time of the last sync is not shown beside it.
  const Uuid a = d.doc("a.md", "first");
  ASSERT_TRUE(status_becomes(*d.core, [&](const m::Status& s) {
    return s.dirty_locally == std::vector<Uuid>{a} && s.usage.added.exact > 0;
  })) << d.debug();

  ASSERT_TRUE(d.core->sync());
  ASSERT_TRUE(status_becomes(*d.core, [](const m::Status& s) {
    return !s.syncing && s.dirty_locally.empty() && s.sync_status == "just now" && !s.offline &&
           s.usage.added.exact == 0 && s.usage.freed.exact == 0;
  })) << d.debug();
  const auto synced = st::get_status(*d.core).usage.synced.exact;
  EXPECT_EQ(synced, st::get_usage(*d.core)->synced.exact);
  EXPECT_GE(synced, 2000u) << "the root and a.md, 1000 bytes each before their contents";

  // The server out of reach: offline, the change still waiting.
  server.stop();
  ASSERT_TRUE(svc::write_document(*d.core, a, base::to_bytes("second")));
  auto down = d.core->sync();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), ks::KsErrKind::ServerUnreachable);
  ASSERT_TRUE(status_becomes(*d.core, [&](const m::Status& s) {
    return s.offline && !s.syncing && s.dirty_locally == std::vector<Uuid>{a} && !s.sync_status;
  })) << d.debug();

  server.restart();
  ASSERT_TRUE(d.core->sync());
  ASSERT_TRUE(status_becomes(*d.core, [](const m::Status& s) {
    return !s.offline && !s.syncing && s.dirty_locally.empty();
  })) << d.debug();

  // The cap the server reports comes with a refresh; near it, then over it.
  auto refreshed = st::refresh_usage(*d.core);
  ASSERT_TRUE(refreshed) << base::debug_string(refreshed.error());
  ASSERT_TRUE(refreshed->data_cap);
  EXPECT_EQ(*refreshed->data_cap, m::usage_item(20000));
  EXPECT_EQ(refreshed->data_cap->readable, "20 KB");
  EXPECT_EQ(st::get_status(*d.core).usage, *refreshed);
  d.doc("big.md", incompressible(40000));
  auto over = d.core->sync();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ks::KsErrKind::UsageIsOverDataCap);
  ASSERT_TRUE(status_becomes(*d.core, [](const m::Status& s) {
    return s.out_of_space && !s.offline && !s.syncing && !s.unexpected_sync_problem;
  })) << d.debug();
  ASSERT_TRUE(status_becomes(*d.core, [](const m::Status& s) {
    return s.usage.data_cap && s.usage.local.exact > s.usage.data_cap->exact;
  })) << d.debug();
}

TEST(StatusEvents, AnUnexpectedSyncFailureIsShownUntilTheNextSync) {
  test_support::TestServer server;
  StatusDevice d(server);
  d.doc("a.md", "words");
  server.set_faults("/upsert-file-metadata-v2 error InternalError times 1\n");
  ASSERT_FALSE(d.core->sync());
  ASSERT_TRUE(status_becomes(*d.core, [](const m::Status& s) {
    return s.unexpected_sync_problem && !s.syncing;
  })) << d.debug();
  EXPECT_TRUE(st::get_status(*d.core).unexpected_sync_problem->starts_with("unexpected error "))
      << d.debug();
  ASSERT_TRUE(d.core->sync());
  ASSERT_TRUE(status_becomes(*d.core, [](const m::Status& s) {
    return !s.unexpected_sync_problem && !s.syncing && s.dirty_locally.empty();
  })) << d.debug();
}

ks::core::Config config_over(const std::filesystem::path& dir) {
  ks::core::Config c;
  c.writeable_path = dir.string();
  c.client_type = ks::core::ClientType::Cli;
  return c;
}

TEST(StatusEvents, TheStatusAtStartUp) {
  test_support::TestServer server;
  StatusDevice d(server);
  std::vector<Uuid> changed = {d.doc("a.md", ""), d.doc("b.md", "")};
  // A second core over the same data directory computes its first status from the database.
  auto rt = std::move(*ks::runtime::Runtime::build({.workers = 1}));
  {
    auto core = ks::start::init(config_over(d.dir.path), *rt);
    ASSERT_TRUE(core) << base::debug_string(core.error());
    auto s = st::get_status(*core);
    std::sort(changed.begin(), changed.end());
    auto dirty = s.dirty_locally;
    std::sort(dirty.begin(), dirty.end());
    EXPECT_TRUE(std::includes(dirty.begin(), dirty.end(), changed.begin(), changed.end()))
        << base::debug_string(s);
    EXPECT_FALSE(s.sync_status) << "not shown while changes wait";
    EXPECT_FALSE(s.syncing);
    EXPECT_FALSE(s.usage.data_cap) << "no request at start-up";
    EXPECT_EQ(s.usage, *st::get_usage(*core));
  }
  ASSERT_TRUE(d.core->sync());
  // A failing pending-shares query does not stop a core from starting.
  st::set_pending_shares_query(
      [](const ks::core::Ks&) -> ks::Result<bool> { return ks::fail(ks::KsErrKind::unexpected("x")); });
  auto core = ks::start::init(config_over(d.dir.path), *rt);
  st::set_pending_shares_query({});
  ASSERT_TRUE(core) << base::debug_string(core.error());
  auto s = st::get_status(*core);
  EXPECT_TRUE(s.dirty_locally.empty());
  EXPECT_EQ(s.sync_status, "just now");
  EXPECT_FALSE(s.pending_shares);
}

// The figures a core measured last are used again only while the tables they came from stand
// still: every change, this core's or another process's once caught up with, is measured anew.
TEST(StatusEvents, TheUsageFollowsEveryChangeOfTheTables) {
  test_support::TestServer server;
  StatusDevice d(server);
  auto rt = std::move(*ks::runtime::Runtime::build({.workers = 1}));
  auto sorted = [](std::vector<st::UsageBreakdownEntry> v) {
    std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
    return v;
  };
  Uuid a;
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"a new document", [&] { a = d.doc("a.md", "short"); }},
      {"its content longer, the same files changed",
       [&] { ASSERT_TRUE(svc::write_document(*d.core, a, base::to_bytes(incompressible(3000)))); }},
      {"synced", [&] { ASSERT_TRUE(d.core->sync()); }},
      {"nothing", [] {}},
      {"edited by another process, then caught up with",
       [&] {
         auto other = ks::start::init(config_over(d.dir.path), *rt);
         ASSERT_TRUE(other) << base::debug_string(other.error());
         ASSERT_TRUE(svc::write_document(*other, a, base::to_bytes(incompressible(9000))));
         auto tx = ks::core::rw_transaction(*d.core);
         ASSERT_TRUE(tx);
         ASSERT_TRUE(tx->commit());
       }},
      {"deleted", [&] { ASSERT_TRUE(svc::delete_file(*d.core, a)); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(st::get_usage_breakdown(*d.core));
    step.change();
    auto ours = st::get_usage_breakdown(*d.core);
    ASSERT_TRUE(ours) << base::debug_string(ours.error());
    // A core started afresh over the same data directory measures the tables as they are.
    auto fresh = ks::start::init(config_over(d.dir.path), *rt);
    ASSERT_TRUE(fresh) << base::debug_string(fresh.error());
    auto theirs = st::get_usage_breakdown(*fresh);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(sorted(*ours), sorted(*theirs));
  }
}

}  // namespace
}  // namespace status_events_test

namespace status_events_test {
namespace {

// The figures the next process reads first (kept_figures.h) are those of the tables as a sync
// leaves them, whether or not the subscriber ever worked the sync's end: a command ends with its
// sync, and a long sync leaves the subscriber far behind, so here there is none. Found before
// the sync, they are stale after it unless the sync keeps them; the next process then used
// to sum the whole tree again.
TEST(StatusEvents, ASyncLeavesTheFiguresOfTheTablesItLeaves) {
  test_support::TestServer server;
  ks::test::TempDir dir;
  auto rt = std::move(*ks::runtime::Runtime::build({.workers = 1}));
  auto core = ks::start::init(config_over(dir.path), *rt, {.status = false});
  ASSERT_TRUE(core) << base::debug_string(core.error());
  auto made = svc::create_account(*core, "alice", server.base_url(), false);
  ASSERT_TRUE(made) << base::debug_string(made.error());
  const Uuid root = svc::root(*core)->id;
  ASSERT_TRUE(st::get_usage(*core));
  ASSERT_TRUE(st::has_pending_shares(*core));
  for (int f = 0; f < 2; ++f) {
    auto folder = svc::create_file(*core, "f" + std::to_string(f), root, m::file_type::Folder{});
    ASSERT_TRUE(folder);
    for (int i = 0; i < 3; ++i) {
      auto doc = svc::create_file(*core, "n" + std::to_string(i) + ".md", folder->id,
                                  m::file_type::Document{});
      ASSERT_TRUE(doc);
      ASSERT_TRUE(svc::write_document(*core, doc->id, base::to_bytes(incompressible(500 + i))));
    }
  }
  ASSERT_TRUE(core->sync());

  auto next = ks::start::init(config_over(dir.path), *rt, {.status = false});
  ASSERT_TRUE(next) << base::debug_string(next.error());
  ks::core::UsageMeasured tables;
  std::filesystem::path db_dir;
  {
    auto tx = ks::core::ro_transaction(*next);
    const auto& base = tx->table<ks::core::kBaseMetadata>();
    const auto& local = tx->table<ks::core::kLocalMetadata>();
    ASSERT_EQ(local.get().size(), 0u) << "everything was pushed";
    tables = {*next->keychain.cached_public_key(), ks::core::table_change(base), base.get().size(),
              ks::core::table_change(local), local.get().size()};
    db_dir = tx->log().dir();
  }
  EXPECT_TRUE(st::read_kept_figures(db_dir, st::kPendingSharesName, tables, 2));
  ASSERT_TRUE(st::read_kept_figures(db_dir, st::kUsageFiguresName, tables, 3))
      << "kept for the tables the sync left";
  const auto before = st::usage_measures();
  auto usage = st::get_usage(*next);
  ASSERT_TRUE(usage) << base::debug_string(usage.error());
  EXPECT_EQ(st::usage_measures().whole, before.whole) << "the next process sums nothing";
  auto whole = st::get_usage_breakdown(*next);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*usage, st::compute_usage_metrics(*whole, std::nullopt));
  EXPECT_GE(usage->synced.exact, 9 * st::kPerFileAllowance) << "the root, 2 folders, 6 notes";
}

}  // namespace
}  // namespace status_events_test
