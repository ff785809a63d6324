// What a pull trusts of what the server hands out, and that no sync loses an edit this device has
// not pushed: devices against the local server, whose admin routes store what a tampering or
// forgetful server would.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/debug.h"
#include "ks/api/json.h"
#include "ks/core/transactions.h"
#include "ks/model/meta_builders.h"
#include "ks/model/shared_key.h"
#include "ks/model/symkey.h"
#include "ks/model/signed.h"
#include "ks/net/endpoints.h"
#include "ks/service/share.h"
#include "ks/sync/intake.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/validate.h"
#include "support/cli_runner.h"
#include "support/sync_devices.h"

namespace sync_trust_test {
namespace {

namespace m = ks::model;
namespace svc = ks::service;
using base::Uuid;
using test_support::AccountDevices;
using test_support::Stranger;
using test_support::SyncDevice;
using test_support::TestServer;
using test_support::make;
using test_support::paths_of;
using test_support::server_meta;
using test_support::write;

// The paths of the documents that hold `text`.
std::set<std::string> holding(const test_support::SeenTree& t, const std::string& text) {
  std::set<std::string> out;
  for (const auto& [p, f] : t)
    if (f.document && f.content == text) out.insert(p);
  return out;
}

// Pulls hand `meta` out in place of the server's record of that file (twice: both, forged first).
void forge(const TestServer& server, const m::SignedMeta& meta, bool twice = false) {
  auto r = server.http("POST", twice ? "/__admin/forge-metadata-twice" : "/__admin/forge-metadata",
                       ks::encoding::to_json(meta));
  ASSERT_EQ(r.status, 200) << r.body;
}

std::size_t local_changes(const SyncDevice& d) {
  auto tx = ks::core::ro_transaction(*d.core);
  return tx->table<ks::core::kLocalMetadata>().get().size();
}

void expect_valid(const SyncDevice& d) {
  auto tx = ks::core::ro_transaction(*d.core);
  auto key = d.core->keychain.cached_public_key();
  ASSERT_TRUE(key);
  ks::tree::CachingTree view(
      ks::tree::LayeredTree(ks::tree::CoreTree(&tx->table<ks::core::kBaseMetadata>()),
                            ks::tree::CoreTree(&tx->table<ks::core::kLocalMetadata>())));
  auto valid = ks::tree::validate(view, *key);
  EXPECT_TRUE(valid) << base::debug_string(valid.error());
}

// A stranger's key that names itself the owner of our folder and deletes it, or takes over a
// live file, or grants itself write on our folder: none of it is applied, what b has not pushed
// survives, and syncing goes on.
TEST(SyncTrust, AStrangersOwnerChangeOrSelfGrantIsRefusedAndNothingOfOursIsLost) {
  TestServer server;
  AccountDevices devices(server, 3);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  auto& c = devices.at(2);
  const Uuid dir = make(a, "/dir/");
  const Uuid doc = make(a, "/dir/doc.md", "v1");
  const Uuid live = make(a, "/live.md", "live");
  const Uuid granted = make(a, "/granted/");
  a.sync_ok();
  b.sync_ok();
  write(b, doc, "b's edit");
  make(b, "/dir/inner/");
  make(b, "/dir/inner/note.md", "inner");

  Stranger mallory(server);
  mallory.forge(server, a, dir, [&](m::Meta& meta) {
    m::meta_owner(meta) = mallory.key();
    m::meta_is_deleted(meta) = true;
  });
  mallory.forge(server, a, live, [&](m::Meta& meta) { m::meta_owner(meta) = mallory.key(); });
  mallory.forge(server, a, granted, [&](m::Meta& meta) {
    auto grant = m::meta_user_access_keys(ks::tree::meta_of(server_meta(a, a.root()))).front();
    grant.encrypted_for = mallory.key();
    grant.encrypted_by = mallory.key();
    m::meta_user_access_keys(meta).push_back(grant);
    m::meta_is_deleted(meta) = true;
  });

  b.sync_ok();
  EXPECT_EQ(paths_of(b.tree()), (std::set<std::string>{"/", "/dir/", "/dir/doc.md", "/dir/inner/",
                                                       "/dir/inner/note.md", "/granted/",
                                                       "/live.md"}));
  EXPECT_EQ(b.tree().at("/dir/doc.md").content, "b's edit");
  EXPECT_EQ(local_changes(b), 0u) << "b's edits reached the server";
  const std::string summary = ks::sync::refused_changes_summary(*b.core);
  EXPECT_EQ(summary.rfind("3 changes from the server were refused (", 0), 0u) << summary;

  // Every later sync still works, also with a local edit of the file whose server record is
  // forged: that edit becomes a copy beside it instead of going against a version b refused.
  write(b, live, "b's live edit");
  b.sync_ok();
  b.sync_ok();
  EXPECT_EQ(local_changes(b), 0u);
  EXPECT_EQ(holding(b.tree(), "b's live edit"), (std::set<std::string>{"/live copy.md"}));
  EXPECT_EQ(b.tree().at("/live.md").content, "live");
  expect_valid(b);

  // The devices agree; one that never saw the files refuses the same, and shows none of them.
  a.sync_ok();
  c.sync_ok();
  EXPECT_EQ(a.tree(), b.tree());
  EXPECT_EQ(ks::sync::refused_changes_summary(*c.core).rfind("3 changes", 0), 0u);
  for (const auto& path : paths_of(c.tree())) EXPECT_TRUE(b.tree().contains(path)) << path;
  EXPECT_FALSE(c.tree().contains("/dir/"));
}

// The sync command says on standard error that it refused changes, and goes on succeeding.
TEST(SyncTrust, SyncWarnsOfRefusedChanges) {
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
  Stranger mallory(server);
  mallory.forge(server, a, doc, [](m::Meta& meta) { m::meta_is_deleted(meta) = true; });
  for (int i = 0; i < 2; ++i) {
    auto synced = b.run({"sync"});
    EXPECT_EQ(synced.status, 0) << test_support::describe(synced);
    EXPECT_NE(synced.err.find("warning: 1 change from the server was refused (its signer may not "
                              "write it); the log names each file\n"),
              std::string::npos)
        << test_support::describe(synced);
  }
  EXPECT_EQ(b.run({"list"}).out, "doc.md\n");
}

// A reply that names one file twice, a forged entry first and the honest copy after it, is
// refused whole: the sync fails saying so and takes nothing of it in.
TEST(SyncTrust, AReplyNamingOneFileTwiceIsRefusedWhole) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  const Uuid dir = make(a, "/dir/");
  a.sync_ok();
  b.sync_ok();
  make(a, "/new.md", "new");
  a.sync_ok();
  Stranger mallory(server);
  m::Meta meta = ks::tree::meta_of(server_meta(a, dir));
  m::meta_is_deleted(meta) = true;
  auto forged = m::sign_file_metadata_with_account(std::move(meta), mallory.account);
  ASSERT_TRUE(forged);
  forge(server, *forged, true);

  const auto before = b.tables();
  auto r = b.core->sync();
  ASSERT_FALSE(r);
  EXPECT_NE(base::debug_string(r.error()).find("names file " + dir.to_string() + " twice"),
            std::string::npos)
      << base::debug_string(r.error());
  EXPECT_EQ(b.tables(), before);
}

// Refusing a file re-judges only what leaned on it: a chain of stranger-made folders under our
// root is judged about once per folder.
TEST(SyncTrust, JudgingAChainOfRefusedFoldersIsLinear) {
  TestServer server;
  AccountDevices devices(server, 1);
  auto& a = devices.at(0);
  a.sync_ok();
  Stranger mallory(server);
  const m::PublicKey own = *a.core->keychain.cached_public_key();
  for (std::size_t n : {100u, 400u}) {
    SCOPED_TRACE(n);
    std::vector<m::SignedMeta> reply;
    Uuid parent = a.root();
    for (std::size_t i = 0; i < n; ++i) {
      const Uuid id = Uuid::new_v4();
      auto meta = m::new_file_meta(id, m::new_aes_key(), own, parent, m::new_aes_key(), "f",
                                   m::file_type::Folder{}, std::nullopt);
      ASSERT_TRUE(meta);
      auto s = m::sign_file_metadata_with_account(std::move(*meta), mallory.account);
      ASSERT_TRUE(s);
      // Children first: the worst order for a judge that peels one level per pass.
      reply.insert(reply.begin(), *s);
      parent = id;
    }
    auto tx = ks::core::ro_transaction(*a.core);
    auto r = ks::sync::accept_remote(tx->table<ks::core::kBaseMetadata>(), reply, a.core->keychain);
    ASSERT_TRUE(r) << base::debug_string(r.error());
    EXPECT_TRUE(r->accepted.empty());
    EXPECT_EQ(r->refused.size(), n);
    EXPECT_LE(r->judgements, 2 * n);
  }
}

// A stranger's share holding pairs of documents of one name: each pair is refused for the tree's
// shape, and refusing it judges again only what leans on it, so the judgements grow with the
// pairs, not with their square.
TEST(SyncTrust, RefusingSameNamedPairsOfAStrangersShareIsLinear) {
  TestServer server;
  AccountDevices devices(server, 1);
  auto& a = devices.at(0);
  a.sync_ok();
  Stranger mallory(server);
  const m::PublicKey own = *a.core->keychain.cached_public_key();
  std::vector<std::size_t> judged;
  for (std::size_t pairs : {100u, 800u}) {
    SCOPED_TRACE(pairs);
    std::vector<m::SignedMeta> reply;
    const Uuid top = Uuid::new_v4();
    const m::AesKey top_key = m::new_aes_key();
    auto top_meta = m::new_file_meta(top, top_key, mallory.key(), Uuid::new_v4(),
                                     m::new_aes_key(), "share", m::file_type::Folder{},
                                     std::nullopt);
    ASSERT_TRUE(top_meta);
    auto shared = m::shared_aes_key(mallory.account.private_key, own);
    ASSERT_TRUE(shared);
    auto wrapped = m::aes_encrypt(*shared, top_key);
    ASSERT_TRUE(wrapped);
    m::meta_user_access_keys(*top_meta).push_back(
        m::UserAccessInfo{m::UserAccessMode::Write, mallory.key(), own, *wrapped, false});
    auto signed_top = m::sign_file_metadata_with_account(std::move(*top_meta), mallory.account);
    ASSERT_TRUE(signed_top);
    reply.push_back(*signed_top);
    for (std::size_t i = 0; i < 2 * pairs; ++i) {
      auto doc = m::new_file_meta(Uuid::new_v4(), m::new_aes_key(), mallory.key(), top, top_key,
                                  "n" + std::to_string(i / 2) + ".md", m::file_type::Document{},
                                  std::nullopt);
      ASSERT_TRUE(doc);
      auto s = m::sign_file_metadata_with_account(std::move(*doc), mallory.account);
      ASSERT_TRUE(s);
      reply.push_back(*s);
    }
    auto tx = ks::core::ro_transaction(*a.core);
    auto r = ks::sync::accept_remote(tx->table<ks::core::kBaseMetadata>(), reply, a.core->keychain);
    ASSERT_TRUE(r) << base::debug_string(r.error());
    EXPECT_EQ(r->accepted.size(), 1u);
    EXPECT_EQ(r->refused.size(), 2 * pairs);
    judged.push_back(r->judgements);
  }
  ASSERT_EQ(judged.size(), 2u);
  EXPECT_LE(judged[1], 10 * judged[0]) << judged[0] << " then " << judged[1];
}

// Carol may write a folder of Alice's that lies above the one Alice shares with Bob: Bob cannot
// see her grant, and takes her edit as one inside that share.
TEST(SyncTrust, AnEditThroughAGrantAboveWhatTheReaderSeesIsAccepted) {
  TestServer server;
  AccountDevices alice(server, 1, "alice");
  AccountDevices bob(server, 1, "bob");
  AccountDevices carol(server, 1, "carol");
  auto& al = alice.first();
  auto& bo = bob.first();
  auto& ca = carol.first();
  const Uuid top = make(al, "/top/");
  const Uuid mid = make(al, "/top/mid/");
  const Uuid doc = make(al, "/top/mid/doc.md", "alice's");
  ASSERT_TRUE(svc::share_file(*al.core, top, "carol", ks::tree::ShareMode::Write));
  ASSERT_TRUE(svc::share_file(*al.core, mid, "bob", ks::tree::ShareMode::Read));
  al.sync_ok();
  bo.sync_ok();
  ca.sync_ok();
  write(ca, doc, "carol's");
  ca.sync_ok();

  bo.sync_ok();
  EXPECT_EQ(ks::sync::refused_changes_summary(*bo.core), "");
  auto body = svc::read_document(*bo.core, doc, false);
  ASSERT_TRUE(body) << base::debug_string(body.error());
  EXPECT_EQ(std::string(body->begin(), body->end()), "carol's");
}

// A document the server deleted, itself or through its folder, while this device edited it:
// the edit is kept as a copy in the nearest folder that is still there.
TEST(SyncTrust, AnEditOfADocumentTheServerDeletedIsKeptAsACopy) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  const Uuid dir = make(a, "/dir/");
  const Uuid in_dir = make(a, "/dir/in.md", "v1");
  make(a, "/keep/");
  const Uuid direct = make(a, "/keep/direct.md", "v1");
  a.sync_ok();
  b.sync_ok();
  write(b, in_dir, "b's edit in dir");
  write(b, direct, "b's direct edit");
  ASSERT_TRUE(svc::delete_file(*a.core, dir));
  ASSERT_TRUE(svc::delete_file(*a.core, direct));
  a.sync_ok();

  b.sync_ok();
  const auto t = b.tree();
  EXPECT_EQ(holding(t, "b's edit in dir"), (std::set<std::string>{"/in copy.md"}));
  EXPECT_EQ(holding(t, "b's direct edit"), (std::set<std::string>{"/keep/direct copy.md"}));
  EXPECT_EQ(local_changes(b), 0u);
  a.sync_ok();
  EXPECT_EQ(a.tree(), b.tree());
}

// An edit then a deletion before any sync: the deletion wins and nothing stays to push.
TEST(SyncTrust, ADocumentDeletedAfterItsEditLeavesNoChangeBehind) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  const Uuid doc = make(a, "/doc.md", "v1");
  make(a, "/dir/");
  const Uuid in_dir = make(a, "/dir/in.md", "v1");
  a.sync_ok();
  write(a, doc, "v2");
  ASSERT_TRUE(svc::delete_file(*a.core, doc));
  write(a, in_dir, "v2");
  ASSERT_TRUE(svc::delete_file(*a.core, svc::get_by_path(*a.core, "/dir/")->id));
  a.sync_ok();
  a.sync_ok();
  EXPECT_EQ(local_changes(a), 0u);
  b.sync_ok();
  EXPECT_EQ(paths_of(b.tree()), (std::set<std::string>{"/"}));
}

// The server stored a metadata push whose reply never came back: the next sync takes the
// server's copy of that push as the last-synced version and goes on.
TEST(SyncTrust, ALostReplyToAMetadataPushConverges) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  const Uuid x = make(a, "/x.md", "first");
  a.sync_ok();
  write(a, x, "edited");
  {
    // What the metadata push sends, sent without recording its answer.
    auto tx = ks::core::ro_transaction(*a.core);
    const m::SignedMeta synced = *tx->table<ks::core::kBaseMetadata>().get(x);
    m::Meta meta = ks::tree::meta_of(*tx->table<ks::core::kLocalMetadata>().get(x));
    m::meta_doc_hmac(meta) = m::meta_doc_hmac(ks::tree::meta_of(synced));
    m::meta_doc_size(meta) = m::meta_doc_size(ks::tree::meta_of(synced));
    const auto& account = **a.core->keychain.cached_account();
    auto pushed = m::sign_file_metadata_with_account(std::move(meta), account);
    ASSERT_TRUE(pushed);
    auto sent = ks::net::send_file_metadata(a.core->client, account,
                                            {m::FileDiff{synced, std::move(*pushed)}});
    ASSERT_TRUE(sent);
  }
  a.sync_ok();
  a.sync_ok();
  EXPECT_EQ(local_changes(a), 0u);
  b.sync_ok();
  EXPECT_EQ(b.tree().at("/x.md").content, "edited");
}

}  // namespace
}  // namespace sync_trust_test
