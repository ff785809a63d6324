// A core started with background work keeps itself synchronised: a user's change is pushed
// without a sync being asked for, and after a sync the Markdown and drawing bodies it lacks are
// fetched. The waits below are bounded polls for an outcome, not timings.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/debug.h"
#include "ks/net/endpoints.h"
#include "ks/core/test_support.h"
#include "ks/core/ks.h"
#include "ks/service/account.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/sync/background.h"
#include "support/background_core.h"
#include "support/sync_devices.h"

namespace sync_background_test {
namespace {

namespace m = ks::model;
namespace svc = ks::service;
using base::Uuid;

// The directory is a base so that it is made before the core and removed after it.
struct OwnDir {
  ks::test::TempDir dir;
};
struct BackgroundDevice : OwnDir, test_support::BackgroundCore {
  explicit BackgroundDevice(bool background) : BackgroundCore(dir, background) {}
};

template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 600; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

bool server_has(const ks::core::Ks& core, const Uuid& id, bool with_body) {
  auto r = ks::net::fetch_updates(core.client, **core.keychain.cached_account(), 0);
  if (!r) return false;
  for (const auto& f : r->file_metadata)
    if (ks::tree::signed_id(f) == id) return !with_body || m::meta_doc_hmac(ks::tree::meta_of(f)).has_value();
  return false;
}

TEST(SyncBackground, AUserChangeIsPushedWithoutBeingAskedFor) {
  test_support::TestServer server;
  BackgroundDevice a(true);
  ASSERT_TRUE(svc::create_account(*a.core, "alice", server.base_url(), false));
  auto root = svc::root(*a.core);
  ASSERT_TRUE(root);
  auto f = svc::create_file(*a.core, "note.md", root->id, m::file_type::Document{});
  ASSERT_TRUE(f);
  ASSERT_TRUE(svc::write_document(*a.core, f->id, base::to_bytes(std::string("hello"))));
  EXPECT_TRUE(eventually([&] { return server_has(*a.core, f->id, true); }));
  EXPECT_TRUE(eventually([&] { return !ks::sync::background_dirty_check(*a.core); }));
}

TEST(SyncBackground, AfterASyncMarkdownAndDrawingsAreFetchedAndNothingElse) {
  test_support::TestServer server;
  test_support::AccountDevices devices(server, 1);
  auto& a = devices.at(0);
  Uuid ids[3];
  const char* names[3] = {"a.md", "b.svg", "c.txt"};
  for (int i = 0; i < 3; ++i) {
    auto f = svc::create_file(*a.core, names[i], a.root(), m::file_type::Document{});
    ASSERT_TRUE(f);
    ids[i] = f->id;
    ASSERT_TRUE(svc::write_document(*a.core, f->id, base::to_bytes(std::string("<svg/>"))));
  }
  a.sync_ok();

  BackgroundDevice b(true);
  ASSERT_TRUE(
      svc::import_account(*b.core, *svc::export_account_private_key(*a.core), server.base_url()));
  ASSERT_TRUE(b.core->sync());
  auto stored = [&](int i) {
    auto tx = ks::core::ro_transaction(*b.core);
    const auto* meta = tx->table<ks::core::kBaseMetadata>().get(ids[i]);
    return meta && b.core->docs.doc_file_exists(ids[i], *m::meta_doc_hmac(ks::tree::meta_of(*meta)));
  };
  EXPECT_TRUE(eventually([&] { return stored(0) && stored(1); }));
  // The pass that fetched those has looked at the text file too; it is left for its first read.
  auto candidates = ks::sync::prefetch_candidates(*b.core);
  ASSERT_TRUE(candidates);
  EXPECT_TRUE(candidates->empty());
  EXPECT_FALSE(stored(2));
}

}  // namespace
}  // namespace sync_background_test
