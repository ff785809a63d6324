// Local changes of a file whose server record a pull refused: they stay local changes, shown on
// this device and said by `sync`, and reach the server once its record can be taken.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ks/service/account.h"
#include "ks/service/files.h"
#include "ks/service/share.h"
#include "ks/sync/held_back.h"
#include "ks/tree/tree_access.h"
#include "support/cli_runner.h"
#include "support/sync_devices.h"

namespace sync_held_back_test {
namespace {

namespace m = ks::model;
namespace svc = ks::service;
using base::Uuid;
using test_support::AccountDevices;
using test_support::SyncDevice;
using test_support::TestServer;
using test_support::make;
using test_support::paths_of;
using test_support::server_meta;
using test_support::write;

// Pulls hand out the server's record of `id` deleted, under its old signature, which no longer
// verifies: every pull refuses it.
void break_record(const TestServer& server, const SyncDevice& d, const Uuid& id) {
  m::SignedMeta forged = server_meta(d, id);
  m::meta_is_deleted(forged.timestamped_value.value) = true;
  test_support::hand_out_instead(server, forged);
}

void end_lies(const TestServer& server) {
  auto r = server.http("DELETE", "/__admin/forge-metadata", "");
  ASSERT_EQ(r.status, 200) << r.body;
}

std::optional<m::UserAccessMode> grant_of(const SyncDevice& d, const Uuid& id,
                                          const SyncDevice& user) {
  auto key = user.core->keychain.cached_public_key();
  EXPECT_TRUE(key);
  return ks::tree::live_grant(ks::tree::meta_of(server_meta(d, id)), *key);
}

// Each kind of change b makes to files whose records it refuses: a rename, a move, a deletion,
// a share, the withdrawal of a share, and an edit with a rename.
TEST(SyncHeldBack, ChangesOfRefusedFilesAreHeldAndPushedOnceTheRecordsCanBeTaken) {
  TestServer server;
  AccountDevices alice(server, 2, "alice");
  AccountDevices bobs(server, 1, "bob");
  auto& a = alice.at(0);
  auto& b = alice.at(1);
  auto& bob = bobs.first();
  const Uuid x = make(a, "/x.md", "x");
  const Uuid y = make(a, "/y.md", "y");
  const Uuid dst = make(a, "/dst/");
  const Uuid z = make(a, "/z.md", "z");
  const Uuid s = make(a, "/s.md", "s");
  const Uuid w = make(a, "/w.md", "w");
  const Uuid e = make(a, "/e.md", "e");
  ASSERT_TRUE(svc::share_file(*a.core, s, "bob", ks::tree::ShareMode::Write));
  a.sync_ok();
  b.sync_ok();
  ASSERT_EQ(grant_of(a, s, bob), m::UserAccessMode::Write);

  for (const Uuid& id : {x, y, z, s, w, e}) break_record(server, a, id);
  ASSERT_TRUE(svc::rename_file(*b.core, x, "x2.md"));
  ASSERT_TRUE(svc::move_file(*b.core, y, dst));
  ASSERT_TRUE(svc::delete_file(*b.core, z));
  ASSERT_TRUE(svc::unshare_file(*b.core, s, "bob"));
  ASSERT_TRUE(svc::share_file(*b.core, w, "bob", ks::tree::ShareMode::Read));
  write(b, e, "b's edit");
  ASSERT_TRUE(svc::rename_file(*b.core, e, "e2.md"));

  const std::set<std::string> b_sees{"/",      "/dst/", "/dst/y.md", "/e2 copy.md",
                                     "/e2.md", "/s.md", "/w.md",     "/x2.md"};
  for (int round = 0; round < 2; ++round) {
    b.sync_ok();
    EXPECT_EQ(paths_of(b.tree()), b_sees);
    EXPECT_EQ(b.local_change_count(), 6u) << "every change but the edit stays local";
    EXPECT_EQ(ks::sync::held_back_changes_summary(*b.core),
              "6 local changes are held back until the server's records of their files can be "
              "taken; the log names each file");
  }
  EXPECT_EQ(b.tree().at("/e2.md").content, "e");
  EXPECT_EQ(b.tree().at("/e2 copy.md").content, "b's edit");
  a.sync_ok();
  EXPECT_TRUE(a.tree().contains("/x.md")) << "nothing held back was pushed";
  EXPECT_EQ(a.tree().at("/e2 copy.md").content, "b's edit") << "the copy was";

  end_lies(server);
  b.sync_ok();
  EXPECT_EQ(b.local_change_count(), 0u);
  EXPECT_EQ(ks::sync::held_back_changes_summary(*b.core), "");
  a.sync_ok();
  EXPECT_EQ(a.tree(), b.tree());
  EXPECT_EQ(grant_of(a, s, bob), std::nullopt) << "bob's share is withdrawn on the server";
  EXPECT_EQ(grant_of(a, w, bob), m::UserAccessMode::Read);
}

// The sync command says what it holds back, and stops saying it once the change has gone.
TEST(SyncHeldBack, SyncSaysItHoldsAChangeBack) {
  TestServer server;
  AccountDevices devices(server, 1);
  auto& a = devices.at(0);
  const Uuid doc = make(a, "/doc.md", "v1");
  a.sync_ok();
  auto key = svc::export_account_private_key(*a.core);
  ASSERT_TRUE(key);
  test_support::CliSession b(server.base_url());
  ASSERT_EQ(b.run({"account", "import"}, {.input = *key + "\n"}).status, 0);
  ASSERT_EQ(b.run({"sync"}).status, 0);
  break_record(server, a, doc);
  ASSERT_EQ(b.run({"rename", "/doc.md", "new.md"}).status, 0);

  auto synced = b.run({"sync"});
  EXPECT_EQ(synced.status, 0) << test_support::describe(synced);
  EXPECT_NE(synced.err.find("warning: 1 local change is held back until the server's record of "
                            "its file can be taken; the log names the file\n"),
            std::string::npos)
      << test_support::describe(synced);
  EXPECT_EQ(b.run({"list"}).out, "new.md\n");

  end_lies(server);
  synced = b.run({"sync"});
  EXPECT_EQ(synced.status, 0) << test_support::describe(synced);
  EXPECT_EQ(synced.err.find("held back"), std::string::npos) << test_support::describe(synced);
  a.sync_ok();
  EXPECT_TRUE(a.tree().contains("/new.md"));
}

}  // namespace
}  // namespace sync_held_back_test
