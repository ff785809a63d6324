// Two or three devices of one account against the local server: what a pull brings in, what it
// prunes, what it refuses, and what a pull that fails or dies half-way leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/debug.h"
#include "ks/api/json.h"
#include "ks/net/endpoints.h"
#include "ks/core/transactions.h"
#include "ks/core/valid_tree.h"
#include "ks/model/meta_builders.h"
#include "ks/model/signed.h"
#include "ks/core/events.h"
#include "ks/sync/prune.h"
#include "ks/sync/push.h"
#include "ks/sync/usernames.h"
#include "ks/tree/edits.h"
#include "ks/tree/validate_known.h"
#include "support/cli_runner.h"
#include "support/sync_devices.h"

namespace sync_pull_test {
namespace {

namespace m = ks::model;
namespace svc = ks::service;
using base::Uuid;
using test_support::AccountDevices;
using test_support::SyncDevice;
using test_support::TestServer;
using test_support::lose;
using test_support::make;
using test_support::paths_of;
using test_support::server_meta;

void put_metadata(const TestServer& server, const m::SignedMeta& meta) {
  auto r = server.http("POST", "/__admin/put-metadata", ks::encoding::to_json(meta));
  ASSERT_EQ(r.status, 200) << r.body;
}

std::optional<m::Hmac> base_hmac(const SyncDevice& d, const Uuid& id) {
  auto tx = ks::core::ro_transaction(*d.core);
  const auto* f = tx->table<ks::core::kBaseMetadata>().get(id);
  return f ? m::meta_doc_hmac(ks::tree::meta_of(*f)) : std::nullopt;
}

TEST(SyncPull, TheSecondDeviceSeesTheFirstOnesTreeAndBack) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  make(a, "/notes/");
  const Uuid today = make(a, "/notes/today.md", "first line\n");
  make(a, "/notes/deep/er/x.txt", "x");
  make(a, "/empty.md");
  a.sync_ok();

  auto rx = ks::core::subscribe(b.core->events);
  b.sync_ok();
  EXPECT_EQ(b.tree(), a.tree());
  EXPECT_EQ(base_hmac(b, today), base_hmac(a, today));
  bool signed_in = false;
  while (auto e = rx.try_recv())
    signed_in |= std::holds_alternative<ks::core::core_event::UserSignedIn>(*e);
  EXPECT_TRUE(signed_in) << "the first pull of an imported account finds its root";

  // And the other way: renames, moves, deletes and writes made on the second device.
  auto notes = svc::get_by_path(*b.core, "/notes/");
  ASSERT_TRUE(notes);
  ASSERT_TRUE(svc::rename_file(*b.core, today, "yesterday.md"));
  ASSERT_TRUE(svc::write_document(*b.core, today, base::to_bytes(std::string("changed"))));
  auto x = svc::get_by_path(*b.core, "/notes/deep/er/x.txt");
  ASSERT_TRUE(x);
  ASSERT_TRUE(svc::move_file(*b.core, x->id, b.root()));
  ASSERT_TRUE(svc::delete_file(*b.core, svc::get_by_path(*b.core, "/notes/deep/")->id));
  b.sync_ok();
  a.sync_ok();
  EXPECT_EQ(a.tree(), b.tree());
  EXPECT_EQ(paths_of(a.tree()),
            (std::set<std::string>{"/", "/empty.md", "/notes/", "/notes/yesterday.md", "/x.txt"}));
  EXPECT_EQ(a.tree().at("/notes/yesterday.md").content, "changed");
}

TEST(SyncPull, WhatTheServerLostIsPrunedButNotWhatOnlyThisDeviceHas) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  const Uuid lost = make(a, "/lost/");
  const Uuid sub = make(a, "/lost/sub/");
  const Uuid gone = make(a, "/lost/sub/gone.md", "gone");
  const Uuid kept = make(a, "/lost/kept.md", "the server still has me");
  const Uuid moved = make(a, "/moved.md", "moved");
  a.sync_ok();
  b.sync_ok();
  ASSERT_TRUE(svc::read_document(*b.core, gone, false)) << "its body is in b's store now";
  const auto gone_hmac = base_hmac(b, gone);
  ASSERT_TRUE(gone_hmac);

  // b's own, not yet pushed: a document under the folder that will be lost, a folder of its own
  // with a document in it, and a synced file moved into that folder.
  const Uuid mine = make(b, "/lost/sub/mine.md", "only b has this");
  make(b, "/lost/own/");
  make(b, "/lost/own/inner.md", "inner");
  ASSERT_TRUE(svc::move_file(*b.core, moved, sub));
  // A root-level file with the name the rescued document would take.
  make(b, "/mine.md", "another");

  // The server loses the folder and everything in it.
  lose(server, {lost, sub, gone, kept});
  b.sync_ok();

  const auto t = b.tree();
  EXPECT_EQ(paths_of(t), (std::set<std::string>{"/", "/mine.md", "/mine copy.md", "/moved.md",
                                                "/own/", "/own/inner.md"}));
  EXPECT_EQ(t.at("/mine copy.md").id, mine);
  EXPECT_EQ(t.at("/mine copy.md").content, "only b has this");
  EXPECT_EQ(t.at("/own/inner.md").content, "inner");
  EXPECT_EQ(t.at("/moved.md").id, moved) << "back under its last-synced folder";
  EXPECT_FALSE(b.core->docs.doc_file_exists(gone, *gone_hmac)) << "a pruned body goes too";

  // What b kept reached the server: a, which pruned the same files, sees the same tree.
  a.sync_ok();
  EXPECT_EQ(a.tree(), b.tree());
}

TEST(SyncPull, PruningNeverTakesTheRoot) {
  TestServer server;
  AccountDevices devices(server, 1);
  auto& a = devices.at(0);
  make(a, "/synced.md", "s");
  a.sync_ok();
  const Uuid fresh = make(a, "/fresh.md", "f");
  // A server that lists nothing: every synced file goes except the root, and the file made here
  // since stays where it is.
  auto report = ks::sync::prune_with_server_ids(*a.core, {});
  ASSERT_TRUE(report) << base::debug_string(report.error());
  EXPECT_EQ(report->pruned, 1u);
  EXPECT_EQ(paths_of(a.tree()), (std::set<std::string>{"/", "/fresh.md"}));
  EXPECT_EQ(a.tree().at("/fresh.md").id, fresh);
}

TEST(SyncPull, TamperedMetadataIsLeftOutAndTheRestArrives) {
  TestServer server;
  AccountDevices devices(server, 3);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  auto& c = devices.at(2);
  const Uuid forged = make(a, "/forged.md", "forged");
  const Uuid stranger_signed = make(a, "/stranger.md", "stranger");
  const Uuid folder = make(a, "/folder/");
  make(a, "/folder/child.md", "child");
  a.sync_ok();
  b.sync_ok();
  const auto before = b.tables();

  // A signature that does not verify.
  m::SignedMeta bad = server_meta(a, forged);
  bad.signature.back() ^= 1;
  put_metadata(server, bad);
  // A valid signature by a key that may not write the file: a renamed folder and a moved file.
  m::Account mallory{"mallory", server.base_url(), m::SecretKey::generate()};
  for (const Uuid& id : {stranger_signed, folder}) {
    m::Meta meta = ks::tree::meta_of(server_meta(a, id));
    m::meta_is_deleted(meta) = true;
    auto resigned = m::sign_file_metadata_with_account(std::move(meta), mallory);
    ASSERT_TRUE(resigned);
    put_metadata(server, *resigned);
  }
  // And one honest change among them.
  const Uuid honest = make(a, "/honest.md", "honest");
  a.sync_ok();

  b.sync_ok();
  EXPECT_NE(b.tables(), before);
  EXPECT_EQ(paths_of(b.tree()), (std::set<std::string>{"/", "/folder/", "/folder/child.md",
                                                       "/forged.md", "/honest.md", "/stranger.md"}))
      << "no forged deletion took effect";
  EXPECT_EQ(b.tree().at("/honest.md").id, honest);

  // A device that never saw the files: the forged ones are not taken in, the folder's child has
  // no trusted folder to live in, the rest arrives.
  c.sync_ok();
  EXPECT_EQ(paths_of(c.tree()), (std::set<std::string>{"/", "/honest.md"}));
}

TEST(SyncPull, APullThatFailsHalfWayChangesNothingAndTheNextOneSucceeds) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  const Uuid doc = make(a, "/doc.md", "version 1");
  a.sync_ok();
  b.sync_ok();
  ASSERT_TRUE(svc::read_document(*b.core, doc, false));  // stored: a new version is fetched
  ASSERT_TRUE(svc::write_document(*a.core, doc, base::to_bytes(std::string("version 2"))));
  make(a, "/new/");
  a.sync_ok();

  struct Case {
    std::string rule;
    ks::KsErrTag kind;
  };
  for (const Case& c :
       {Case{"/get-document error InternalError", ks::KsErrTag::Unexpected},
        Case{"/get-document endpoint DocumentNotFound", ks::KsErrTag::FileNonexistent},
        Case{"/get-updates-v2 error InternalError", ks::KsErrTag::Unexpected},
        Case{"/get-updates-v2 drop", ks::KsErrTag::ServerUnreachable},
        Case{"/get-file-ids garbage", ks::KsErrTag::Unexpected}}) {
    SCOPED_TRACE(c.rule);
    const auto before = b.tables();
    server.set_faults(c.rule + "\n");
    auto r = b.core->sync();
    server.set_faults("");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind().tag(), c.kind) << base::debug_string(r.error());
    EXPECT_EQ(b.tables(), before);
  }
  b.sync_ok();
  EXPECT_EQ(b.tree(), a.tree());
  EXPECT_EQ(b.tree().at("/doc.md").content, "version 2");
}

TEST(SyncPull, AFetchedBodyThatIsNotTheVersionAskedForIsNotStored) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  const Uuid doc = make(a, "/doc.md", "version 1");
  a.sync_ok();
  b.sync_ok();
  ASSERT_TRUE(svc::read_document(*b.core, doc, false));
  ASSERT_TRUE(svc::write_document(*a.core, doc, base::to_bytes(std::string("version 2"))));
  a.sync_ok();
  // The server hands out the metadata of version 2 with a made-up HMAC: the body it has under
  // that name is no body at all, and the one it has is not of that HMAC.
  m::SignedMeta meta = server_meta(a, doc);
  m::Meta changed = ks::tree::meta_of(meta);
  auto& h = m::meta_doc_hmac(changed);
  ASSERT_TRUE(h);
  const m::Hmac real = *h;
  (*h)[0] ^= 1;
  auto resigned =
      m::sign_file_metadata_with_account(std::move(changed), **a.core->keychain.cached_account());
  ASSERT_TRUE(resigned);
  put_metadata(server, *resigned);

  auto r = b.core->sync();
  EXPECT_FALSE(r) << "nothing can be fetched under that name";
  EXPECT_FALSE(b.core->docs.doc_file_exists(doc, real));
  (void)real;
}

TEST(SyncPull, UserNamesKnownUnknownAndAFailedLookup) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  make(a, "/doc.md", "s");
  a.sync_ok();
  // A grant on the root for a key the server knows no user of, signed by the owner.
  m::Account nobody{"nobody", server.base_url(), m::SecretKey::generate()};
  m::Meta meta = ks::tree::meta_of(server_meta(a, a.root()));
  ASSERT_FALSE(m::meta_user_access_keys(meta).empty());
  auto grant = m::meta_user_access_keys(meta).front();
  grant.encrypted_for = m::account_public_key(nobody);
  grant.mode = m::UserAccessMode::Read;
  m::meta_user_access_keys(meta).push_back(grant);
  auto resigned =
      m::sign_file_metadata_with_account(std::move(meta), **a.core->keychain.cached_account());
  ASSERT_TRUE(resigned);
  put_metadata(server, *resigned);

  auto names = [&] {
    auto tx = ks::core::ro_transaction(*b.core);
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : tx->table<ks::core::kUsernames>().get())
      out[k == m::account_public_key(nobody) ? "nobody" : "own"] = v;
    return out;
  };
  server.set_faults("/get-username error InternalError\n");
  b.sync_ok();
  EXPECT_EQ(names(), (std::map<std::string, std::string>{}))
      << "a failed lookup records nothing and fails nothing";
  server.set_faults("");
  b.sync_ok();
  EXPECT_EQ(names(),
            (std::map<std::string, std::string>{{"nobody", "<unknown>"}, {"own", "alice"}}));
  // Known keys are not asked for again.
  server.set_faults("/get-username error InternalError\n");
  b.sync_ok();
  server.set_faults("");
  EXPECT_EQ(names().size(), 2u);
}

TEST(SyncPull, NamesThatCannotBeShownAreStoredAsUnknown) {
  struct Case {
    std::string given;
    std::string stored;
  };
  for (const Case& c : {Case{"alice", "alice"}, Case{"zoë", "zoë"}, Case{"", ""},
                        Case{"bad\x1b[31m", "<unknown>"}, Case{"new\nline", "<unknown>"},
                        Case{"del\x7f", "<unknown>"}, Case{"c1\xc2\x9b", "<unknown>"},
                        Case{"broken\xc3", "<unknown>"}, Case{"\xff", "<unknown>"}}) {
    EXPECT_EQ(ks::sync::username_to_store(c.given), c.stored) << base::debug_string(c.given);
  }
}

// A pull killed after the merge but before its transaction commits leaves nothing of it; one
// killed after the commit leaves all of it. Either way the next sync goes on from there.
TEST(SyncPull, AProcessKilledMidPullLosesNothing) {
  TestServer server;
  AccountDevices devices(server, 1);
  auto& a = devices.at(0);
  make(a, "/notes/");
  make(a, "/notes/a.md", "a");
  a.sync_ok();
  auto key = svc::export_account_private_key(*a.core);
  ASSERT_TRUE(key);

  for (const std::string point : {"before-record-commit", "after-record-commit"}) {
    SCOPED_TRACE(point);
    test_support::CliSession b(server.base_url());
    ASSERT_EQ(b.run({"account", "import"}, {.input = *key + "\n"}).status, 0);
    auto died = b.run({"sync"}, {.env = {{"KS_TEST_PULL_CRASH", point}}});
    EXPECT_EQ(died.status, 86) << died.out << died.err;
    auto listed = b.run({"list", "--recursive"});
    if (point == "before-record-commit") {
      EXPECT_NE(listed.status, 0) << "no root was recorded: " << listed.out;
    } else {
      EXPECT_EQ(listed.status, 0) << listed.err;
    }
    auto synced = b.run({"sync"});
    EXPECT_EQ(synced.status, 0) << synced.out << synced.err;
    listed = b.run({"list", "--recursive"});
    EXPECT_EQ(listed.out, "/notes/    \n/notes/a.md\n") << listed.err;
  }
}

// A sync with nothing to do leaves the tree it found marked valid by the log's length, so that
// the next one, even in a process that knows no tree but the marks beside the log, is decided
// without the whole check or a digest of the whole tree; a sync that brings a change after it
// takes it in as before.
TEST(SyncPull, ASyncWithNothingToDoLeavesTheTreeMarkedValidForTheNext) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  make(a, "/notes/");
  make(a, "/notes/today.md", "first line\n");
  a.sync_ok();
  a.sync_ok();
  const auto pk = a.core->keychain.cached_public_key();
  ASSERT_TRUE(pk);
  const auto vouched = [&] {
    auto tx = ks::core::ro_transaction(*a.core);
    return ks::core::tree_vouched(tx.db(), *pk);
  };
  EXPECT_TRUE(vouched());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ks::tree::forget_valid_trees();
    ks::core::forget_tree_marks();
    const auto before = ks::tree::validation_counts();
    a.sync_ok();
    const auto after = ks::tree::validation_counts();
    EXPECT_EQ(after.whole - before.whole, 0u);
    EXPECT_EQ(after.near - before.near, 1u);
    EXPECT_TRUE(vouched());
  }
  b.sync_ok();
  make(b, "/notes/more.md", "more\n");
  b.sync_ok();
  a.sync_ok();
  EXPECT_EQ(a.tree(), b.tree());
  EXPECT_TRUE(a.tree().contains("/notes/more.md"));
}

// Recording what the server took moves values between the two tables and shows the tree it
// found, so a sync that pushes leaves its tree marked valid as it found it, and the next sync with
// nothing to do takes no whole check (at 100,000 files, most of the first such sync after a first
// sync). A mark is only carried, never made: a tree that was not known valid when a recording
// began (here, a local row written straight into the table) is not known valid after it either.
TEST(SyncPull, ASyncThatPushesLeavesTheTreeMarkedValidAsItFoundIt) {
  TestServer server;
  AccountDevices devices(server, 1);
  auto& a = devices.at(0);
  const auto pk = a.core->keychain.cached_public_key();
  ASSERT_TRUE(pk);
  const auto vouched = [&] {
    auto tx = ks::core::ro_transaction(*a.core);
    return ks::core::tree_vouched(tx.db(), *pk);
  };
  make(a, "/notes/");
  make(a, "/notes/today.md", "first line\n");
  make(a, "/notes/more/");
  const Uuid later = make(a, "/notes/more/later.md", "second line\n");
  a.sync_ok();
  EXPECT_TRUE(vouched());
  write(a, later, "a change of its body\n");
  a.sync_ok();
  EXPECT_TRUE(vouched());
  ks::tree::forget_valid_trees();
  ks::core::forget_tree_marks();
  const auto before = ks::tree::validation_counts();
  a.sync_ok();
  EXPECT_EQ(ks::tree::validation_counts().whole - before.whole, 0u);
  EXPECT_TRUE(vouched());

  // A file's record given another's name, written straight into the local table: no check saw
  // it.
  m::SignedMeta renamed;
  const auto today = svc::get_by_path(*a.core, "/notes/today.md");
  ASSERT_TRUE(today);
  {
    auto tx = ks::core::rw_transaction(*a.core);
    ASSERT_TRUE(tx);
    const auto& base = (*tx)->table<ks::core::kBaseMetadata>();
    ASSERT_NE(base.get(later), nullptr);
    m::Meta meta = ks::tree::meta_of(*base.get(later));
    m::meta_name(meta) = m::meta_name(ks::tree::meta_of(*base.get(today->id)));
    auto keychain = a.core->keychain;
    auto s = ks::tree::sign_meta(std::move(meta), keychain);
    ASSERT_TRUE(s);
    renamed = *s;
    ASSERT_TRUE((*tx)->table<ks::core::kLocalMetadata>().insert(later, renamed));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_FALSE(vouched());
  ASSERT_TRUE(ks::sync::record_pushed(*a.core, {renamed}));
  EXPECT_FALSE(vouched()) << "a recording over a tree no check saw said it was valid";
}

// A sync that changed neither the last-synced files nor the names asks for none and reads no
// file for them: the state a pass found every key named in is kept beside the database. A key
// still to be asked for keeps the pass going, and a names table that moved (here, a name lost)
// is looked at whole again.
TEST(SyncPull, NamesAreLookedForOnlyWhereTheFilesOrTheNamesMoved) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  make(a, "/doc.md", "s");
  a.sync_ok();
  m::Account nobody{"nobody", server.base_url(), m::SecretKey::generate()};
  m::Meta meta = ks::tree::meta_of(server_meta(a, a.root()));
  auto grant = m::meta_user_access_keys(meta).front();
  grant.encrypted_for = m::account_public_key(nobody);
  grant.mode = m::UserAccessMode::Read;
  m::meta_user_access_keys(meta).push_back(grant);
  auto resigned =
      m::sign_file_metadata_with_account(std::move(meta), **a.core->keychain.cached_account());
  ASSERT_TRUE(resigned);
  put_metadata(server, *resigned);

  const auto mark = [&] {
    auto tx = ks::core::ro_transaction(*b.core);
    return tx->log().dir() / ks::sync::kNamesKnownName;
  }();
  auto names = [&] {
    auto tx = ks::core::ro_transaction(*b.core);
    return tx->table<ks::core::kUsernames>().get().size();
  };
  server.set_faults("/get-username error InternalError\n");
  b.sync_ok();
  EXPECT_EQ(names(), 0u);
  EXPECT_FALSE(std::filesystem::exists(mark));
  server.set_faults("");
  b.sync_ok();
  EXPECT_EQ(names(), 2u);
  b.sync_ok();
  EXPECT_TRUE(std::filesystem::exists(mark));
  // Nothing is asked for while nothing moved: a failing server fails nothing.
  server.set_faults("/get-username error InternalError\n");
  b.sync_ok();
  server.set_faults("");
  EXPECT_EQ(names(), 2u);
  ASSERT_TRUE(ks::core::in_write_transaction(*b.core, [&](ks::core::WriteTx& tx) -> ks::Result<void> {
    (void)tx->table<ks::core::kUsernames>().remove(m::account_public_key(nobody));
    return {};
  }));
  EXPECT_EQ(names(), 1u);
  b.sync_ok();
  auto tx = ks::core::ro_transaction(*b.core);
  const std::string* got = tx->table<ks::core::kUsernames>().get(m::account_public_key(nobody));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, "<unknown>");
}

// A prune that gets the listing a walk found covering the last-synced files, over those same
// files, prunes nothing without the walk (the mark beside the database names both). Anything else
// is walked and pruned as before: a file the server lost since, and a last-synced file it never
// had, written into the table here under an unchanged listing.
TEST(SyncPull, OnlyTheListingAndFilesOfAWalkThatPrunedNothingSkipTheNext) {
  TestServer server;
  AccountDevices devices(server, 1);
  auto& a = devices.at(0);
  make(a, "/notes/");
  make(a, "/notes/kept.md", "k");
  const Uuid lost = make(a, "/notes/lost.md", "l");
  a.sync_ok();
  a.sync_ok();
  const auto mark = [&] {
    auto tx = ks::core::ro_transaction(*a.core);
    return tx->log().dir() / ks::sync::kListingCoveredName;
  }();
  const auto synced = [&](const Uuid& id) {
    auto tx = ks::core::ro_transaction(*a.core);
    return tx->table<ks::core::kBaseMetadata>().get(id) != nullptr;
  };
  ASSERT_TRUE(std::filesystem::exists(mark));
  a.sync_ok();

  lose(server, {lost});
  a.sync_ok();
  EXPECT_FALSE(synced(lost));
  EXPECT_FALSE(a.tree().contains("/notes/lost.md"));
  a.sync_ok();
  ASSERT_TRUE(std::filesystem::exists(mark));

  // A file made here, moved into the last-synced table as if it had been pushed: the server
  // lists what it listed at the mark, but the table is another.
  const Uuid stray = make(a, "/notes/stray.md", "s");
  ASSERT_TRUE(ks::core::in_write_transaction(*a.core, [&](ks::core::WriteTx& tx) -> ks::Result<void> {
    const m::SignedMeta row = *tx->table<ks::core::kLocalMetadata>().get(stray);
    (void)tx->table<ks::core::kBaseMetadata>().insert(stray, row);
    (void)tx->table<ks::core::kLocalMetadata>().remove(stray);
    return {};
  }));
  ASSERT_TRUE(synced(stray));
  a.sync_ok();
  EXPECT_FALSE(synced(stray));
  EXPECT_FALSE(a.tree().contains("/notes/stray.md"));
  EXPECT_TRUE(a.tree().contains("/notes/kept.md"));
}

}  // namespace
}  // namespace sync_pull_test
