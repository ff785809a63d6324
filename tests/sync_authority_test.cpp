// What a pull takes in of other people's records: each is judged by what its signer could have
// written, by devices of two or three users against the local server, whose admin routes hand out
// what a lying server or a former collaborator would. Honest histories are always taken, also
// when one record carries several people's changes; what a key without authority signs never is;
// and no refusal stops a sync.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/debug.h"
#include "ks/core/transactions.h"
#include "ks/model/meta_builders.h"
#include "ks/model/secret_filename.h"
#include "ks/model/shared_key.h"
#include "ks/model/symkey.h"
#include "ks/service/share.h"
#include "ks/sync/intake.h"
#include "ks/tree/tree_shape.h"
#include "support/forging.h"
#include "support/sync_devices.h"

namespace sync_authority_test {
namespace {

namespace m = ks::model;
namespace svc = ks::service;
using base::Uuid;
using ks::tree::ShareMode;
using test_support::AccountDevices;
using test_support::SyncDevice;
using test_support::Stranger;
using test_support::TestServer;
using test_support::hand_out_instead;
using test_support::make;
using test_support::paths_of;
using test_support::server_meta;
using test_support::signed_by;
using test_support::stop_lying;
using test_support::store_unchecked;
using test_support::write;

const m::Meta& meta(const m::SignedMeta& s) { return ks::tree::meta_of(s); }

// The record of `id` on the device, which must have one.
m::SignedMeta record_of(const SyncDevice& d, const Uuid& id) {
  auto r = d.record(id);
  EXPECT_TRUE(r) << "the device holds no " << base::debug_string(id);
  return r ? *r : m::SignedMeta{};
}

void share(SyncDevice& d, const Uuid& id, const std::string& with, ShareMode mode) {
  auto r = svc::share_file(*d.core, id, with, mode);
  ASSERT_TRUE(r) << base::debug_string(r.error());
}

// Alice with two devices and Bob with one, against one server.
struct AliceAndBob {
  TestServer server;
  AccountDevices alice{server, 2, "alice"};
  AccountDevices bob{server, 1, "bob"};
  std::tuple<TestServer&, SyncDevice&, SyncDevice&, SyncDevice&> parts() {
    return {server, alice.at(0), alice.at(1), bob.first()};
  }
};

// Bob moves a file of his own into a folder Alice shares with him, and a folder of his with what
// it holds; the move syncs, every device of both takes it, and the files have Alice's owner.
// Moving one back out works too, and Alice's devices then no longer see it.
TEST(SyncAuthority, AMoveIntoASharedFolderAndBackSyncsOnEveryDevice) {
  TestServer server;
  AccountDevices alice(server, 2, "alice");
  AccountDevices bob(server, 2, "bob");
  auto& a1 = alice.at(0);
  auto& a2 = alice.at(1);
  auto& b1 = bob.at(0);
  auto& b2 = bob.at(1);
  const Uuid shared = make(a1, "/shared/");
  share(a1, shared, "bob", ShareMode::Write);
  a1.sync_ok();
  const Uuid mine = make(b1, "/mine.md", "bob's note");
  const Uuid box = make(b1, "/box/");
  const Uuid in_box = make(b1, "/box/in.md", "inside");
  b1.sync_ok();
  b2.sync_ok();

  ASSERT_TRUE(svc::move_file(*b1.core, mine, shared));
  ASSERT_TRUE(svc::move_file(*b1.core, box, shared));
  b1.sync_ok();
  EXPECT_EQ(b1.local_change_count(), 0u) << "the moves reached the server";
  for (auto* d : {&a1, &a2}) {
    d->sync_ok();
    EXPECT_EQ(d->refused(), "");
    const auto t = d->tree();
    ASSERT_TRUE(t.contains("/shared/mine.md")) << base::debug_string(paths_of(t));
    EXPECT_EQ(t.at("/shared/mine.md").content, "bob's note");
    EXPECT_EQ(t.at("/shared/box/in.md").content, "inside");
  }
  b2.sync_ok();
  EXPECT_EQ(b2.refused(), "");
  for (const Uuid& id : {mine, box, in_box}) {
    for (auto* d : {&a1, &a2, &b1, &b2}) {
      const auto r = record_of(*d, id);
      EXPECT_EQ(m::meta_owner(meta(r)), a1.key()) << base::debug_string(id);
    }
  }
  EXPECT_EQ(m::meta_parent(meta(record_of(b2, mine))), shared);

  // Back out into Bob's own tree.
  ASSERT_TRUE(svc::move_file(*b1.core, mine, b1.root()));
  b1.sync_ok();
  EXPECT_EQ(b1.local_change_count(), 0u);
  b2.sync_ok();
  EXPECT_EQ(m::meta_owner(meta(record_of(b2, mine))), b1.key());
  EXPECT_EQ(b2.tree().at("/mine.md").content, "bob's note");
  for (auto* d : {&a1, &a2}) {
    d->sync_ok();
    EXPECT_EQ(d->refused(), "");
    EXPECT_FALSE(d->tree().contains("/shared/mine.md"));
    EXPECT_TRUE(d->tree().contains("/shared/box/in.md"));
  }
  b1.sync_ok();
  EXPECT_EQ(b1.refused(), "");
}

// The owner renames a folder Bob sees as the top of a share, then moves it elsewhere in her
// tree: Bob's device takes both, signed by the owner, although it sees nothing above the folder.
TEST(SyncAuthority, TheOwnerRenamesAndMovesTheTopOfAShare) {
  TestServer server;
  AccountDevices alice(server, 1, "alice");
  AccountDevices bob(server, 1, "bob");
  auto& a = alice.first();
  auto& b = bob.first();
  const Uuid top = make(a, "/top/");
  const Uuid elsewhere = make(a, "/elsewhere/");
  make(a, "/top/doc.md", "v1");
  share(a, top, "bob", ShareMode::Write);
  a.sync_ok();
  b.sync_ok();
  const auto named = record_of(b, top);
  ASSERT_TRUE(svc::rename_file(*a.core, top, "renamed"));
  a.sync_ok();
  b.sync_ok();
  EXPECT_EQ(b.refused(), "");
  EXPECT_NE(m::meta_name(meta(record_of(b, top))).hmac, m::meta_name(meta(named)).hmac);
  ASSERT_TRUE(svc::move_file(*a.core, top, elsewhere));
  a.sync_ok();
  b.sync_ok();
  EXPECT_EQ(b.refused(), "");
  EXPECT_EQ(m::meta_parent(meta(record_of(b, top))), elsewhere);
}

// Carol may write a folder of Alice's above the one Alice shares with Bob. Carol moving a file
// out of Bob's share into a sibling he cannot see takes it out of his view, with his unpushed
// edit kept as a copy, and holds nothing back. A stranger's record of the same move is refused,
// and so is one that would send a file of Alice's own out of her sight.
TEST(SyncAuthority, AFileMovedOutOfSightLeavesAndAStrangersSuchMoveIsRefused) {
  TestServer server;
  AccountDevices alice(server, 1, "alice");
  AccountDevices bob(server, 1, "bob");
  AccountDevices carol(server, 1, "carol");
  auto& a = alice.first();
  auto& b = bob.first();
  auto& c = carol.first();
  const Uuid team = make(a, "/team/");
  const Uuid sub1 = make(a, "/team/sub1/");
  const Uuid sub2 = make(a, "/team/sub2/");
  const Uuid f = make(a, "/team/sub1/f.md", "v1");
  const Uuid g = make(a, "/team/sub1/g.md", "g");
  const Uuid own = make(a, "/own.md", "alice's own");
  const Uuid own2 = make(a, "/own2.md", "alice's too");
  share(a, team, "carol", ShareMode::Write);
  share(a, sub1, "bob", ShareMode::Write);
  a.sync_ok();
  b.sync_ok();
  c.sync_ok();
  // Bob places the share in his tree, as `share accept` does.
  ASSERT_TRUE(svc::create_file(*b.core, "sub1", b.root(), m::file_type::Link{sub1}));
  write(b, f, "bob's edit");

  // Carol's move as her device makes it, handed out to Bob's pulls.
  ASSERT_TRUE(svc::move_file(*c.core, f, sub2));
  hand_out_instead(server, record_of(c, f));
  b.sync_ok();
  EXPECT_EQ(b.refused(), "");
  b.sync_ok();
  EXPECT_EQ(b.refused(), "");
  EXPECT_FALSE(b.record(f)) << "the moved file left Bob's device";
  const auto t = b.tree();
  EXPECT_FALSE(t.contains("/sub1/f.md"));
  ASSERT_TRUE(t.contains("/sub1/f copy.md")) << base::debug_string(paths_of(t));
  EXPECT_EQ(t.at("/sub1/f copy.md").content, "bob's edit") << "kept as a copy where it was";
  EXPECT_EQ(t.at("/sub1/g.md").content, "g");

  // The same kind of move of a file of Alice's own, signed by a key that may write nothing here.
  // (Inside Bob's share, whose upper folders he cannot see, such a move is taken on trust, as
  // its writers could make it.)
  Stranger mallory(server);
  mallory.forge(server, a, own, [&](m::Meta& om) { m::meta_parent(om) = Uuid::new_v4(); });
  // And one that claims the file in its new place and shares it back with Alice, as a writer of
  // the place it left may do.
  mallory.forge(server, a, own2, [&](m::Meta& om) {
    m::meta_parent(om) = Uuid::new_v4();
    m::meta_owner(om) = mallory.key();
    auto grant = m::meta_user_access_keys(meta(server_meta(a, a.root()))).front();
    grant.encrypted_by = mallory.key();
    grant.mode = m::UserAccessMode::Read;
    m::meta_user_access_keys(om).push_back(grant);
  });
  for (int round = 0; round < 2; ++round) {
    a.sync_ok();
    EXPECT_NE(a.refused(), "");
    EXPECT_EQ(a.tree().at("/own.md").content, "alice's own");
    EXPECT_EQ(a.tree().at("/own2.md").content, "alice's too");
  }
  (void)team;
  (void)g;
}

// A stranger's record that moves a document under its own attachments folder, grants the
// stranger Write there and deletes it; and one that moves a folder under its own child with a
// self-grant. Neither vouches for itself: both are refused on every device, nothing goes, and
// syncing works, also once the server stops lying.
TEST(SyncAuthority, ARecordNeverVouchesForItselfOnItsNewWayUp) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  const Uuid doc = make(a, "/doc.md", "keep me");
  const Uuid folder = test_support::attach(a, doc);
  const Uuid top = make(a, "/top/");
  const Uuid child = make(a, "/top/child/");
  make(a, "/top/child/in.md", "deep");
  a.sync_ok();
  b.sync_ok();

  Stranger mallory(server);
  auto self_grant = [&](m::Meta& x) {
    auto grant = m::meta_user_access_keys(meta(server_meta(a, a.root()))).front();
    grant.encrypted_for = mallory.key();
    grant.encrypted_by = a.key();
    grant.mode = m::UserAccessMode::Write;
    m::meta_user_access_keys(x).push_back(grant);
  };
  mallory.forge(server, a, doc, [&](m::Meta& x) {
    m::meta_parent(x) = folder;
    self_grant(x);
    m::meta_is_deleted(x) = true;
  });
  mallory.forge(server, a, top, [&](m::Meta& x) {
    m::meta_parent(x) = child;
    self_grant(x);
  });
  for (int round = 0; round < 2; ++round) {
    for (auto* d : {&a, &b}) {
      d->sync_ok();
      EXPECT_NE(d->refused(), "");
      const auto t = d->tree();
      EXPECT_EQ(t.at("/doc.md").content, "keep me");
      EXPECT_EQ(t.at("/top/child/in.md").content, "deep");
      d->expect_valid();
    }
  }
  stop_lying(server);
  for (auto* d : {&a, &b}) {
    d->sync_ok();
    d->sync_ok();
    EXPECT_EQ(d->refused(), "");
    EXPECT_EQ(d->tree().at("/doc.md").content, "keep me");
  }
}

// Alice withdraws Bob's share of /dir/ and her devices take the withdrawal in. What Bob signs
// afterwards (a deletion, a rename, a new file in /dir/) reaches neither of them. She shares it
// again, Bob edits, and her device that was away meanwhile takes both.
TEST(SyncAuthority, AWithdrawnCollaboratorWritesNothingUntilSharedAgain) {
  AliceAndBob users;
  auto [server, a1, a2, b] = users.parts();
  const Uuid dir = make(a1, "/dir/");
  const Uuid x = make(a1, "/dir/x.md", "x");
  const Uuid y = make(a1, "/dir/y.md", "y");
  share(a1, dir, "bob", ShareMode::Write);
  a1.sync_ok();
  a2.sync_ok();
  b.sync_ok();

  // Bob's device makes its changes before it hears of the withdrawal.
  ASSERT_TRUE(svc::delete_file(*b.core, x));
  ASSERT_TRUE(svc::rename_file(*b.core, y, "renamed.md"));
  auto z = svc::create_file(*b.core, "z.md", dir, m::file_type::Document{});
  ASSERT_TRUE(z) << base::debug_string(z.error());
  ASSERT_TRUE(svc::unshare_file(*a1.core, dir, "bob"));
  a1.sync_ok();
  a2.sync_ok();
  const auto before = a2.tree();

  hand_out_instead(server, record_of(b, x));
  hand_out_instead(server, record_of(b, y));
  // Bob's new file under another id, so that his own device's push of it meets no stored twin.
  m::Meta zm = meta(record_of(b, z->id));
  const Uuid z_id = Uuid::new_v4();
  m::meta_id(zm) = z_id;
  store_unchecked(server, signed_by(std::move(zm), b.account()));
  for (auto* d : {&a1, &a2}) {
    d->sync_ok();
    EXPECT_NE(d->refused(), "");
    EXPECT_EQ(d->tree(), before);
    EXPECT_FALSE(d->record(z_id));
  }
  b.sync_ok();

  // Shared again: Bob's next edit is his to make, and a device away meanwhile takes it with the
  // share that allows it.
  stop_lying(server);
  share(a1, dir, "bob", ShareMode::Write);
  a1.sync_ok();
  b.sync_ok();
  write(b, x, "bob again");
  b.sync_ok();
  a2.sync_ok();
  EXPECT_EQ(a2.tree().at("/dir/x.md").content, "bob again");
}

// Bob may write /dir/ only. His records moving /private/secret.md into /dir/ (he never held its
// key, so the key wrap he makes opens to another), /dir/in.md into /private/, and /dir/ under
// /dir/child/ are all refused. Alice moving a file of hers into /dir/ and Bob then editing it,
// one record signed by Bob that carries both changes, is taken.
TEST(SyncAuthority, WriteOnOneFolderMovesNothingElsewhere) {
  AliceAndBob users;
  auto [server, a1, a2, b] = users.parts();
  const Uuid priv = make(a1, "/private/");
  const Uuid secret = make(a1, "/private/secret.md", "secret");
  const Uuid f = make(a1, "/private/f.md", "f");
  const Uuid dir = make(a1, "/dir/");
  const Uuid in = make(a1, "/dir/in.md", "in");
  const Uuid child = make(a1, "/dir/child/");
  share(a1, dir, "bob", ShareMode::Write);
  a1.sync_ok();
  a2.sync_ok();
  b.sync_ok();
  const auto before = a2.tree();

  const m::AesKey dir_key = b.file_key(dir);
  const m::AesKey child_key = b.file_key(child);
  const m::AesKey in_key = b.file_key(in);
  // What Bob can sign: the server's records, his own keys, and keys he makes up.
  {
    m::Meta s = meta(server_meta(a1, secret));
    test_support::move_under(s, a1, dir, m::new_aes_key(), dir_key, "secret.md");
    hand_out_instead(server, signed_by(std::move(s), b.account()));
    m::Meta i = meta(server_meta(a1, in));
    test_support::move_under(i, a1, priv, in_key, m::new_aes_key(), "in.md");
    hand_out_instead(server, signed_by(std::move(i), b.account()));
    m::Meta d = meta(server_meta(a1, dir));
    test_support::move_under(d, a1, child, dir_key, child_key, "dir");
    hand_out_instead(server, signed_by(std::move(d), b.account()));
  }
  for (int round = 0; round < 2; ++round) {
    for (auto* d : {&a1, &a2}) {
      d->sync_ok();
      EXPECT_NE(d->refused(), "");
      EXPECT_EQ(d->tree(), before);
      d->expect_valid();
    }
  }
  stop_lying(server);
  a1.sync_ok();
  a2.sync_ok();
  b.sync_ok();

  // Honest: Alice moves f.md into /dir/, Bob edits it; a2 was away for both.
  ASSERT_TRUE(svc::move_file(*a1.core, f, dir));
  a1.sync_ok();
  b.sync_ok();
  write(b, f, "bob's edit");
  b.sync_ok();
  a2.sync_ok();
  EXPECT_EQ(a2.refused(), "");
  EXPECT_EQ(a2.tree().at("/dir/f.md").content, "bob's edit");
  EXPECT_EQ(record_of(a2, f).public_key, b.key());
}

// Alice shares one document alone with Bob. A size changed without new content, or a document
// turned into a folder, needs the folder writable, which Bob's grant does not give. Bob's edit,
// which a device of Alice's that was away sees as one record of his carrying her grant too, is
// taken.
TEST(SyncAuthority, WhatNoRuleListsNeedsTheFolderAndAGrantInTheRecordCounts) {
  AliceAndBob users;
  auto [server, a1, a2, b] = users.parts();
  make(a1, "/private/");
  const Uuid plan = make(a1, "/private/plan.md", "alice's plan");
  a1.sync_ok();
  a2.sync_ok();
  share(a1, plan, "bob", ShareMode::Write);
  a1.sync_ok();
  b.sync_ok();
  write(b, plan, "bob's plan");
  b.sync_ok();
  a2.sync_ok();
  EXPECT_EQ(a2.refused(), "");
  EXPECT_EQ(a2.tree().at("/private/plan.md").content, "bob's plan");
  EXPECT_EQ(record_of(a2, plan).public_key, b.key());
  a1.sync_ok();
  const auto before = a1.tree();

  struct Case {
    const char* what;
    void (*change)(m::Meta&);
  };
  const Case cases[] = {
      {"a size without new content",
       [](m::Meta& x) { m::meta_doc_size(x) = m::meta_doc_size(x).value_or(0) + 1; }},
      {"a document made a folder",
       [](m::Meta& x) {
         m::meta_file_type(x) = m::file_type::Folder{};
         m::meta_doc_hmac(x).reset();
         m::meta_doc_size(x).reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    m::Meta x = meta(server_meta(a1, plan));
    c.change(x);
    hand_out_instead(server, signed_by(std::move(x), b.account()));
    for (auto* d : {&a1, &a2}) {
      d->sync_ok();
      EXPECT_NE(d->refused(), "");
      EXPECT_EQ(d->tree(), before);
    }
    stop_lying(server);
  }
}

// Records that would leave the tree failing its shape's rules, each refused like any other
// change while the sync goes on: a cycle between two folders of another user's share, two live
// files of one name, a second root of one user, a share top that is a link to our document, and
// a replay of our own older record that would close a cycle.
TEST(SyncAuthority, RecordsThatBreakTheTreesShapeAreRefusedAndSyncGoesOn) {
  TestServer server;
  AccountDevices alice(server, 1, "alice");
  AccountDevices mallory_devices(server, 1, "mallory");
  auto& a = alice.first();
  auto& mal = mallory_devices.first();
  const Uuid ours = make(a, "/ours.md", "ours");
  const Uuid fa = make(a, "/a/");
  const Uuid fb = make(a, "/b/");
  // An old record of /a/ under /b/, then /b/ under /a/.
  ASSERT_TRUE(svc::move_file(*a.core, fa, fb));
  a.sync_ok();
  const auto a_under_b = record_of(a, fa);
  ASSERT_TRUE(svc::move_file(*a.core, fa, a.root()));
  ASSERT_TRUE(svc::move_file(*a.core, fb, fa));
  a.sync_ok();

  const Uuid m_top = make(mal, "/m/");
  const Uuid p = make(mal, "/m/p/");
  const Uuid q = make(mal, "/m/q/");
  share(mal, m_top, "alice", ShareMode::Read);
  mal.sync_ok();
  a.sync_ok();
  ASSERT_TRUE(a.record(p));
  const auto before = a.tree();
  const std::size_t base_count = paths_of(before).size();

  struct Case {
    std::string what;
    std::vector<m::SignedMeta> handed_out;  // in place of the server's records of those files
    std::vector<m::SignedMeta> stored;      // new files the server hands out
  };
  std::vector<Case> cases;
  {
    m::Meta pm = meta(server_meta(mal, p));
    m::Meta qm = meta(server_meta(mal, q));
    m::meta_parent(pm) = q;
    m::meta_parent(qm) = p;
    cases.push_back({"a cycle in another's share",
                     {signed_by(pm, mal.account()), signed_by(qm, mal.account())},
                     {}});
  }
  {
    m::Meta qm = meta(server_meta(mal, q));
    m::meta_name(qm) = m::meta_name(meta(server_meta(mal, p)));
    cases.push_back({"two files of one name", {signed_by(qm, mal.account())}, {}});
  }
  cases.push_back({"our own older record replayed", {a_under_b}, {}});
  {
    // An attachments folder of our note, made in the other user's share.
    const Uuid folder = Uuid::new_v4();
    m::AttachmentAccessInfo of{ours, *m::aes_encrypt(m::new_aes_key(), m::new_aes_key())};
    auto fm = m::new_file_meta(folder, m::new_aes_key(), mal.key(), m_top, mal.file_key(m_top),
                               "ours-attachments", m::file_type::Folder{}, of);
    ASSERT_TRUE(fm);
    cases.push_back({"an attachments folder of ours in another's share",
                     {},
                     {signed_by(*fm, mal.account())}});
  }
  {
    const Uuid link = Uuid::new_v4();
    auto lm = m::new_file_meta(link, m::new_aes_key(), mal.key(), Uuid::new_v4(), m::new_aes_key(),
                               "link", m::file_type::Link{ours}, std::nullopt);
    ASSERT_TRUE(lm);
    auto grant = m::meta_user_access_keys(meta(server_meta(mal, m_top)));
    m::meta_user_access_keys(*lm) = grant;
    cases.push_back({"a shared link to our document", {}, {signed_by(*lm, mal.account())}});
  }

  {
    auto root = m::new_root_meta(mal.account());
    ASSERT_TRUE(root);
    auto grant = m::meta_user_access_keys(meta(server_meta(mal, m_top)));
    m::meta_user_access_keys(*root).insert(m::meta_user_access_keys(*root).end(), grant.begin(),
                                           grant.end());
    auto second = m::new_root_meta(mal.account());
    ASSERT_TRUE(second);
    m::meta_user_access_keys(*second).insert(m::meta_user_access_keys(*second).end(),
                                             grant.begin(), grant.end());
    cases.push_back({"two roots of one user",
                     {},
                     {signed_by(*root, mal.account()), signed_by(*second, mal.account())}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& r : c.handed_out) hand_out_instead(server, r);
    for (const auto& r : c.stored) store_unchecked(server, r);
    for (int round = 0; round < 2; ++round) {
      a.sync_ok();
      EXPECT_NE(a.refused(), "");
      EXPECT_EQ(paths_of(a.tree()).size(), base_count);
      EXPECT_EQ(a.tree().at("/ours.md").content, "ours");
      a.expect_valid();
    }
    stop_lying(server);
    // The stored forgeries stay on the server; later syncs keep refusing them and keep working.
    a.sync_ok();
  }
}

// A chain of folders inside a share, each made by the collaborator: judging it costs about as
// much per folder however deep the chain.
TEST(SyncAuthority, JudgingAChainMadeByACollaboratorIsLinear) {
  TestServer server;
  AccountDevices alice(server, 1, "alice");
  AccountDevices bob(server, 1, "bob");
  auto& a = alice.first();
  auto& b = bob.first();
  const Uuid shared = make(a, "/shared/");
  share(a, shared, "bob", ShareMode::Write);
  a.sync_ok();
  b.sync_ok();
  const m::AesKey shared_key = b.file_key(shared);
  std::vector<std::size_t> steps;
  for (std::size_t n : {500u, 2000u}) {
    SCOPED_TRACE(n);
    std::vector<m::SignedMeta> reply;
    Uuid parent = shared;
    m::AesKey parent_key = shared_key;
    for (std::size_t i = 0; i < n; ++i) {
      const Uuid id = Uuid::new_v4();
      const m::AesKey key = m::new_aes_key();
      auto fm = m::new_file_meta(id, key, a.key(), parent, parent_key, "f", m::file_type::Folder{},
                                 std::nullopt);
      ASSERT_TRUE(fm);
      // Children first: the worst order for a judge that walks up for each one.
      reply.insert(reply.begin(), signed_by(std::move(*fm), b.account()));
      parent = id;
      parent_key = key;
    }
    auto tx = ks::core::ro_transaction(*a.core);
    auto r = ks::sync::accept_remote(tx->table<ks::core::kBaseMetadata>(), reply, a.core->keychain);
    ASSERT_TRUE(r) << base::debug_string(r.error());
    EXPECT_EQ(r->accepted.size(), n);
    EXPECT_TRUE(r->refused.empty());
    EXPECT_LE(r->judgements, n);
    steps.push_back(r->steps);
  }
  // Four times the chain, about four times the steps, not sixteen.
  EXPECT_LE(steps[1], 5 * steps[0]) << steps[0] << " then " << steps[1];
}

// A new folder of `owner`'s, shared with `with`, as the server hands out a share it never had:
// its grant wraps the folder's key under the key the two share, or under one that opens to
// nothing when `opens` is false.
m::Meta forged_share_top(const Uuid& id, const m::AesKey& key, const m::Account& owner,
                         const m::PublicKey& with, bool opens) {
  const m::PublicKey owner_key = m::account_public_key(owner);
  auto top = m::new_file_meta(id, key, owner_key, Uuid::new_v4(), m::new_aes_key(), "top",
                              m::file_type::Folder{}, std::nullopt);
  EXPECT_TRUE(top);
  auto shared = m::shared_aes_key(owner.private_key, with);
  EXPECT_TRUE(shared);
  auto wrapped = m::aes_encrypt(opens ? *shared : m::new_aes_key(), key);
  EXPECT_TRUE(wrapped);
  m::meta_user_access_keys(*top).push_back(
      m::UserAccessInfo{m::UserAccessMode::Write, owner_key, with, *wrapped, false});
  return *top;
}

// Records that move one of Alice's files, made by keys that never held its key: into a folder
// Alice shares with Bob, into one Bob shares with her read-only, into a stranger's share top
// that the same pull brings (one whose key opens here, and one whose key does not, with a key
// wrap made up for it), and each of those with the file deleted too. The old key wrap under the
// new folder, or a new one of a made-up key, proves no mover: every device refuses each one,
// keeps the file, and takes the honest record once the server stops lying.
TEST(SyncAuthority, AMoveByOneWhoNeverHeldTheFilesKeyIsRefused) {
  AliceAndBob users;
  auto [server, a1, a2, b] = users.parts();
  const Uuid shared = make(a1, "/shared/");
  share(a1, shared, "bob", ShareMode::Write);
  const Uuid ro = make(b, "/ro/");
  share(b, ro, "alice", ShareMode::Read);
  a1.sync_ok();
  b.sync_ok();
  Stranger mallory(server);

  struct Case {
    const char* what;
    bool by_bob;     // else the stranger
    int into;        // 0 /shared/, 1 /ro/, 2 a share top of the stranger's, 3 one that opens not
    bool deletes;
    bool keeps_wrap;
  };
  const Case cases[] = {
      {"into a folder the signer may write", true, 0, false, true},
      {"into the signer's read-only share", true, 1, false, true},
      {"into a share top of the same pull", false, 2, false, true},
      {"into a folder the signer may write, deleted", true, 0, true, true},
      {"into the signer's read-only share, deleted", true, 1, true, true},
      {"into a share top of the same pull, deleted", false, 2, true, true},
      {"into a share top whose key opens not, a wrap made up", false, 3, false, false},
      {"into the signer's read-only share, a wrap made up", true, 1, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Uuid f = make(a1, "/f" + std::to_string(n++) + ".md", "alice's");
    a1.sync_ok();
    a2.sync_ok();
    const auto before = a2.tree();
    const m::Account& signer = c.by_bob ? b.account() : mallory.account;
    const m::PublicKey signer_key = m::account_public_key(signer);
    m::Meta x = meta(server_meta(a1, f));
    Uuid folder;
    m::AesKey folder_key = m::new_aes_key();
    if (c.into == 0) {
      folder = shared;
      folder_key = b.file_key(shared);
    } else if (c.into == 1) {
      folder = ro;
      folder_key = b.file_key(ro);
    } else {
      folder = Uuid::new_v4();
      store_unchecked(server, signed_by(forged_share_top(folder, folder_key, mallory.account,
                                                         a1.key(), c.into == 2),
                                        mallory.account));
    }
    m::meta_parent(x) = folder;
    m::meta_owner(x) = c.into == 0 ? a1.key() : signer_key;
    m::meta_is_deleted(x) = c.deletes;
    if (!c.keeps_wrap) {
      auto wrapped = m::aes_encrypt(folder_key, m::new_aes_key());
      ASSERT_TRUE(wrapped);
      m::meta_folder_access_key(x) = *wrapped;
    }
    hand_out_instead(server, signed_by(std::move(x), signer));
    for (int round = 0; round < 2; ++round) {
      for (auto* d : {&a1, &a2}) {
        d->sync_ok();
        EXPECT_NE(d->refused(), "");
        EXPECT_EQ(d->tree(), before);
        d->expect_valid();
      }
    }
    stop_lying(server);
    for (auto* d : {&a1, &a2}) {
      d->sync_ok();
      EXPECT_EQ(d->refused(), "");
      EXPECT_EQ(d->tree().at("/f" + std::to_string(n - 1) + ".md").content, "alice's");
    }
  }
  b.sync_ok();
}

// Bob shares x.md alone with Alice and Carol to read. Carol holds its key, so she can write a
// grant "Alice gives Carol Write" that opens to it; Alice could give no such grant, and her
// devices refuse Carol's edit and rename that lean on it.
TEST(SyncAuthority, AGrantInThisAccountsNameCountsOnlyWhereItCouldGiveIt) {
  TestServer server;
  AccountDevices alice(server, 2, "alice");
  AccountDevices bob(server, 1, "bob");
  AccountDevices carol(server, 1, "carol");
  auto& a1 = alice.at(0);
  auto& a2 = alice.at(1);
  auto& b = bob.first();
  auto& c = carol.first();
  const Uuid x = make(b, "/x.md", "bob's");
  share(b, x, "alice", ShareMode::Read);
  share(b, x, "carol", ShareMode::Read);
  b.sync_ok();
  c.sync_ok();
  a1.sync_ok();
  a2.sync_ok();
  ASSERT_TRUE(a1.record(x));
  const m::AesKey key = c.file_key(x);

  auto with_grant = [&](m::Meta& meta_x) {
    auto shared = m::shared_aes_key(c.account().private_key, a1.key());
    ASSERT_TRUE(shared);
    auto wrapped = m::aes_encrypt(*shared, key);
    ASSERT_TRUE(wrapped);
    m::meta_user_access_keys(meta_x).push_back(
        m::UserAccessInfo{m::UserAccessMode::Write, a1.key(), c.key(), *wrapped, false});
  };
  struct Case {
    const char* what;
    bool rename;
  };
  for (const Case& k : {Case{"an edit", false}, Case{"a rename", true}}) {
    SCOPED_TRACE(k.what);
    const auto before = a1.tree();
    m::Meta meta_x = meta(server_meta(b, x));
    with_grant(meta_x);
    if (k.rename) {
      auto name = m::encrypt_file_name("carol's.md", key, m::new_aes_key());
      ASSERT_TRUE(name);
      m::meta_name(meta_x) = *name;
    } else {
      m::Hmac changed{};
      changed[0] = 1;
      m::meta_doc_hmac(meta_x) = changed;
      m::meta_doc_size(meta_x) = 7;
    }
    hand_out_instead(server, signed_by(std::move(meta_x), c.account()));
    for (auto* d : {&a1, &a2}) {
      d->sync_ok();
      EXPECT_NE(d->refused(), "");
      EXPECT_EQ(d->tree(), before);
      EXPECT_EQ(record_of(*d, x).public_key, b.key());
    }
    stop_lying(server);
    for (auto* d : {&a1, &a2}) {
      d->sync_ok();
      EXPECT_EQ(d->refused(), "");
    }
  }
}

}  // namespace
}  // namespace sync_authority_test
