// A core started with background work pulls at start-up: what other devices pushed shows
// without waiting for the timed sync and without the user changing anything. The wait below is
// a bounded poll for an outcome, not a timing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/debug.h"
#include "ks/core/ks.h"
#include "ks/core/test_support.h"
#include "ks/core/transactions.h"
#include "ks/runtime/runtime.h"
#include "ks/service/account.h"
#include "ks/service/files.h"
#include "ks/start/start.h"
#include "support/sync_devices.h"

namespace sync_startup_test {
namespace {

namespace m = ks::model;
namespace svc = ks::service;

struct Core {
  std::unique_ptr<ks::runtime::Runtime> rt =
      std::move(*ks::runtime::Runtime::build({.workers = 2}));
  std::optional<ks::core::Ks> core;
  Core(const ks::test::TempDir& dir, bool background) {
    ks::core::Config c;
    c.writeable_path = dir.str();
    c.client_type = ks::core::ClientType::Cli;
    c.background_work = background;
    auto k = ks::start::init(c, *rt);
    EXPECT_TRUE(k) << base::debug_string(k.error());
    if (k) core.emplace(std::move(*k));
  }
  ~Core() {
    core.reset();
    rt->shutdown();  // the tasks hold copies of the handle; they end with the runtime
  }
};

TEST(SyncStartup, ABackgroundCorePullsAtStartUp) {
  test_support::TestServer server;
  test_support::AccountDevices devices(server, 1);
  auto& a = devices.at(0);

  ks::test::TempDir b_dir;
  {
    Core b(b_dir, false);
    ASSERT_TRUE(
        svc::import_account(*b.core, *svc::export_account_private_key(*a.core), server.base_url()));
  }
  auto f = svc::create_file(*a.core, "from-a.md", a.root(), m::file_type::Document{});
  ASSERT_TRUE(f);
  a.sync_ok();

  Core b(b_dir, true);
  auto pulled = [&] {
    auto tx = ks::core::ro_transaction(*b.core);
    return tx->table<ks::core::kBaseMetadata>().get(f->id) != nullptr;
  };
  bool seen = false;
  for (int i = 0; i < 300 && !seen; ++i) {
    seen = pulled();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen) << "the file another device pushed was not pulled after start-up";
}

}  // namespace
}  // namespace sync_startup_test
