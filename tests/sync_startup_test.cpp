// A core started with background work pulls at start-up: what other devices pushed shows
// without waiting for the timed sync and without the user changing anything. The wait below is
// a bounded poll for an outcome, not a timing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ks/core/ks.h"
#include "ks/core/test_support.h"
#include "ks/core/transactions.h"
#include "ks/service/account.h"
#include "ks/service/files.h"
#include "support/background_core.h"
#include "support/sync_devices.h"

namespace sync_startup_test {
namespace {

namespace m = ks::model;
namespace svc = ks::service;

using Core = test_support::BackgroundCore;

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
