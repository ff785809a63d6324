// Alice shares /team/ with bob, who may write it: what each of their devices takes of the other's
// honest changes, in the cases the convergence test met.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "ks/model/meta_builders.h"
#include "ks/model/signed.h"
#include "ks/service/files.h"
#include "ks/service/share.h"
#include "ks/sync/intake.h"
#include "support/sync_devices.h"

namespace sync_two_users_test {
namespace {

namespace m = ks::model;
namespace svc = ks::service;
using base::Uuid;
using test_support::AccountDevices;
using test_support::make;
using test_support::paths_of;
using test_support::server_meta;
using test_support::TestServer;

// Alice's /team/, shared writable with bob, who places it in his root. Alice has two devices,
// bob one.
struct Shared {
  TestServer server;
  AccountDevices bobs{server, 2, "bob"};
  AccountDevices alices{server, 2, "alice"};
  test_support::SyncDevice& a = alices.at(0);
  test_support::SyncDevice& bob = bobs.at(0);
  Uuid team;
  m::PublicKey bob_key = *bob.core->keychain.cached_public_key();

  Shared() {
    team = make(a, "/team/");
    EXPECT_TRUE(svc::share_file(*a.core, team, "bob", ks::tree::ShareMode::Write));
    a.sync_ok();
    bob.sync_ok();
    EXPECT_TRUE(svc::create_file(*bob.core, "team", bob.root(), m::file_type::Link{team}));
  }
};

// /team/sub/ and /team/sub/doc.md of alice's, synced on her device and both of bob's.
std::pair<Uuid, Uuid> sub_with_doc(Shared& s) {
  const Uuid sub = make(s.a, "/team/sub/");
  const Uuid doc = make(s.a, "/team/sub/doc.md", "alice's");
  s.a.sync_ok();
  s.bob.sync_ok();
  s.bobs.at(1).sync_ok();
  EXPECT_TRUE(s.bobs.at(1).tree().contains("/team/sub/doc.md"));
  return {sub, doc};
}

// Bob makes a document in the share and moves one of his own into it; alice withdraws his
// grant. A device of alice's that never synced before takes both: the withdrawal reaches it in
// the same pull, and bob's grant counts as it stood before.
TEST(SyncTwoUsers, ANewDeviceTakesWhatBobWroteBeforeTheWithdrawal) {
  Shared s;
  auto& fresh = s.alices.at(1);
  make(s.bob, "/team/by-bob.md", "bob's");
  const Uuid mine = make(s.bob, "/mine.md", "his own");
  ASSERT_TRUE(svc::move_file(*s.bob.core, mine, s.team));
  s.bob.sync_ok();
  s.a.sync_ok();
  ASSERT_EQ(paths_of(s.a.tree()),
            (std::set<std::string>{"/", "/team/", "/team/by-bob.md", "/team/mine.md"}));
  ASSERT_TRUE(svc::delete_share(*s.a.core, s.team, s.bob_key));
  s.a.sync_ok();

  fresh.sync_ok();
  EXPECT_EQ(ks::sync::refused_changes_summary(*fresh.core), "");
  EXPECT_EQ(fresh.tree(), s.a.tree());
}

// Alice's second device is offline while she makes /team/sub/, bob moves the share's document
// into it, and alice withdraws his grant: that device takes the move and the withdrawal in one
// pull (bob's authority over /team/sub/, a folder it never synced, is his grant on /team/ as it
// stood before the pull).
TEST(SyncTwoUsers, AMoveIntoAFolderNewToTheDeviceTakenWithTheWithdrawal) {
  Shared s;
  auto& offline = s.alices.at(1);
  const Uuid doc = make(s.a, "/team/doc.md", "alice's");
  s.a.sync_ok();
  offline.sync_ok();
  const Uuid sub = make(s.a, "/team/sub/");
  s.a.sync_ok();
  s.bob.sync_ok();
  ASSERT_TRUE(svc::move_file(*s.bob.core, doc, sub));
  s.bob.sync_ok();
  ASSERT_TRUE(svc::delete_share(*s.a.core, s.team, s.bob_key));
  s.a.sync_ok();
  ASSERT_EQ(paths_of(s.a.tree()),
            (std::set<std::string>{"/", "/team/", "/team/sub/", "/team/sub/doc.md"}));

  offline.sync_ok();
  EXPECT_EQ(ks::sync::refused_changes_summary(*offline.core), "");
  EXPECT_EQ(offline.tree(), s.a.tree());
}

// A stranger's record of bob's /mine/doc.md is handed to bob, who refuses it; he then moves
// /mine/ into the share. The move gives /mine/ and the document alice's ownership, and the
// document's change is held back with its refused record: so is the move of /mine/, which the
// server could not take without it, while everything else bob writes goes, and the move goes
// once the lie ends.
TEST(SyncTwoUsers, AMoveIntoTheShareOfAFolderHoldingARefusedFileDoesNotFailTheSync) {
  Shared s;
  const Uuid mine = make(s.bob, "/mine/");
  const Uuid doc = make(s.bob, "/mine/doc.md", "bob's");
  s.bob.sync_ok();
  const m::Account stranger{"mallory", s.server.base_url(), m::SecretKey::generate()};
  m::Meta meta = ks::tree::meta_of(server_meta(s.bob, doc));
  m::meta_name(meta).hmac[0] ^= 1;
  auto forged = m::sign_file_metadata_with_account(std::move(meta), stranger);
  ASSERT_TRUE(forged);
  test_support::hand_out_instead(s.server, *forged);
  s.bob.sync_ok();
  ASSERT_TRUE(svc::move_file(*s.bob.core, mine, s.team));

  for (int i = 0; i < 2; ++i) s.bob.sync_ok();
  make(s.bob, "/later.md", "pushed");
  s.bob.sync_ok();
  s.bobs.at(1).sync_ok();
  EXPECT_TRUE(s.bobs.at(1).tree().contains("/later.md"));

  auto r = s.server.http("DELETE", "/__admin/forge-metadata");
  ASSERT_EQ(r.status, 200);
  s.bob.sync_ok();
  s.a.sync_ok();
  EXPECT_EQ(s.a.tree().at("/team/mine/doc.md").content, "bob's");
}

// Alice moves her folder /notes/, with a document in it, into the share: bob's device, which
// synced before, is handed what the folder holds as well as the folder, whose records did not
// change, as a device of bob's that never synced is.
TEST(SyncTwoUsers, AFolderMovedIntoTheShareBringsWhatItHoldsToTheSharee) {
  Shared s;
  const Uuid notes = make(s.a, "/notes/");
  make(s.a, "/notes/doc.md", "alice's");
  s.a.sync_ok();
  s.bob.sync_ok();
  ASSERT_TRUE(svc::move_file(*s.a.core, notes, s.team));
  s.a.sync_ok();

  s.bob.sync_ok();
  s.bobs.at(1).sync_ok();
  EXPECT_EQ(paths_of(s.bobs.at(1).tree()),
            (std::set<std::string>{"/", "/team/", "/team/notes/", "/team/notes/doc.md"}));
  EXPECT_EQ(s.bob.tree(), s.bobs.at(1).tree());
}

// Bob deletes a document of the share and then moves the folder it was in out to his own tree:
// the server keeps the deleted document as alice's, below a folder her devices no longer see.
// Her device that had the folder takes the deletion and syncs on; one that never synced takes
// nothing of it, and neither refuses anything.
TEST(SyncTwoUsers, ADeletionBelowAFolderMovedOutOfTheShareSyncsOnEveryDevice) {
  Shared s;
  auto& fresh = s.alices.at(1);
  const Uuid sub = make(s.a, "/team/sub/");
  const Uuid doc = make(s.a, "/team/sub/doc.md", "alice's");
  make(s.a, "/team/sub/keep.md", "kept");
  s.a.sync_ok();
  s.bob.sync_ok();
  ASSERT_TRUE(svc::delete_file(*s.bob.core, doc));
  s.bob.sync_ok();
  ASSERT_TRUE(svc::move_file(*s.bob.core, sub, s.bob.root()));
  s.bob.sync_ok();
  EXPECT_EQ(s.bob.local_change_count(), 0u);

  for (auto* d : {&s.a, &fresh}) {
    for (int round = 0; round < 2; ++round) {
      d->sync_ok();
      EXPECT_EQ(d->refused(), "");
    }
    EXPECT_EQ(paths_of(d->tree()), (std::set<std::string>{"/", "/team/"}));
    d->expect_valid();
  }
  EXPECT_EQ(s.bob.tree().at("/sub/keep.md").content, "kept");
}

// Bob's record of a document in the share whose name is another's, sealed under that other's
// key (its name mark kept, so no two names clash): alice's devices know the document's key and
// refuse it, and her tree can be listed throughout.
TEST(SyncTwoUsers, ANameThatDoesNotOpenUnderItsFilesKeyIsRefused) {
  Shared s;
  const Uuid a_doc = make(s.a, "/team/a.md", "a");
  const Uuid b_doc = make(s.a, "/team/b.md", "b");
  s.a.sync_ok();
  s.bob.sync_ok();
  const auto before = s.a.tree();
  m::Meta x = ks::tree::meta_of(server_meta(s.a, b_doc));
  m::meta_name(x).encrypted_value =
      m::meta_name(ks::tree::meta_of(server_meta(s.a, a_doc))).encrypted_value;
  test_support::hand_out_instead(s.server, test_support::signed_by(std::move(x), s.bob.account()));
  for (int round = 0; round < 2; ++round) {
    s.a.sync_ok();
    EXPECT_NE(s.a.refused(), "");
    EXPECT_EQ(s.a.tree(), before);
  }
  test_support::stop_lying(s.server);
  s.a.sync_ok();
  EXPECT_EQ(s.a.refused(), "");
  EXPECT_EQ(s.a.tree(), before);
}

// Alice moves a file of the share out to her root and makes a new one of its name in its place:
// bob's device, which had the old one, takes the new one in the same pull (the old one leaves
// its view, and its name with it) and refuses nothing.
TEST(SyncTwoUsers, AFileMovedOutOfTheShareLeavesItsNameToANewOne) {
  for (const char* path : {"/team/c/", "/team/c.md"}) {
    SCOPED_TRACE(path);
    Shared s;
    const Uuid old = make(s.a, path);
    s.a.sync_ok();
    s.bob.sync_ok();
    ASSERT_TRUE(svc::move_file(*s.a.core, old, s.a.root()));
    const Uuid fresh = make(s.a, path);
    s.a.sync_ok();

    s.bob.sync_ok();
    EXPECT_EQ(s.bob.refused(), "");
    const auto seen = s.bob.tree();
    EXPECT_EQ(paths_of(seen), (std::set<std::string>{"/", "/team/", path}));
    if (seen.contains(path)) {
      EXPECT_EQ(seen.at(path).id, fresh);
    }
  }
}

// A stranger's records of the share's top, which bob's devices see without what lies above it:
// a deletion, a rename and a move out of sight. Whoever may write the folder above cannot be
// seen from here, but that gives nobody the top's own record: each is refused, and bob keeps
// the share once the server stops lying.
TEST(SyncTwoUsers, AStrangerChangesNothingOfTheTopOfAShareSeenWithoutItsFolder) {
  Shared s;
  make(s.a, "/team/doc.md", "alice's");
  s.a.sync_ok();
  s.bob.sync_ok();
  const auto before = s.bob.tree();
  ASSERT_TRUE(before.contains("/team/doc.md"));
  test_support::Stranger mallory(s.server);
  struct Case {
    const char* what;
    void (*change)(m::Meta&);
  };
  const Case cases[] = {
      {"deleted", [](m::Meta& x) { m::meta_is_deleted(x) = true; }},
      {"renamed", [](m::Meta& x) { m::meta_name(x).hmac[0] ^= 1; }},
      {"moved out of sight", [](m::Meta& x) { m::meta_parent(x) = Uuid::new_v4(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mallory.forge(s.server, s.a, s.team, c.change);
    s.bob.sync_ok();
    EXPECT_NE(s.bob.refused(), "");
    EXPECT_EQ(s.bob.tree(), before);
    test_support::stop_lying(s.server);
    s.bob.sync_ok();
    EXPECT_EQ(s.bob.refused(), "");
    EXPECT_EQ(s.bob.tree(), before);
  }
}

// The paths in `t` of the documents that read `text`.
std::set<std::string> holding(const test_support::SeenTree& t, const std::string& text) {
  std::set<std::string> out;
  for (const auto& [path, f] : t)
    if (f.document && f.content == text) out.insert(path);
  return out;
}

// Bob edits a document of the share while alice takes it from him in one of the ways she can:
// his sync goes on, and his edit stays in his tree.
TEST(SyncTwoUsers, AnEditOfADocumentAliceTookAwayIsKeptAndTheSyncGoesOn) {
  struct Case {
    const char* what;
    void (*alice)(Shared&, const Uuid& doc);
  };
  const Case cases[] = {
      {"deleted", [](Shared& s, const Uuid& doc) { ASSERT_TRUE(svc::delete_file(*s.a.core, doc)); }},
      {"moved out", [](Shared& s, const Uuid& doc) {
         ASSERT_TRUE(svc::move_file(*s.a.core, doc, s.a.root()));
       }},
      {"moved out and deleted", [](Shared& s, const Uuid& doc) {
         ASSERT_TRUE(svc::move_file(*s.a.core, doc, s.a.root()));
         ASSERT_TRUE(svc::delete_file(*s.a.core, doc));
       }},
      {"withdrawn", [](Shared& s, const Uuid&) {
         ASSERT_TRUE(svc::delete_share(*s.a.core, s.team, s.bob_key));
       }},
      {"deleted while withdrawn", [](Shared& s, const Uuid& doc) {
         ASSERT_TRUE(svc::delete_share(*s.a.core, s.team, s.bob_key));
         s.a.sync_ok();
         ASSERT_TRUE(svc::delete_file(*s.a.core, doc));
         s.a.sync_ok();
         ASSERT_TRUE(svc::share_file(*s.a.core, s.team, "bob", ks::tree::ShareMode::Write));
       }},
      {"moved out and deleted while withdrawn", [](Shared& s, const Uuid& doc) {
         ASSERT_TRUE(svc::delete_share(*s.a.core, s.team, s.bob_key));
         s.a.sync_ok();
         ASSERT_TRUE(svc::move_file(*s.a.core, doc, s.a.root()));
         ASSERT_TRUE(svc::delete_file(*s.a.core, doc));
         s.a.sync_ok();
         ASSERT_TRUE(svc::share_file(*s.a.core, s.team, "bob", ks::tree::ShareMode::Write));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Shared s;
    const Uuid doc = make(s.a, "/team/doc.md", "alice's");
    s.a.sync_ok();
    s.bob.sync_ok();
    write(s.bob, doc, "bob's edit");
    c.alice(s, doc);
    if (testing::Test::HasFatalFailure()) return;
    s.a.sync_ok();

    for (int round = 0; round < 2; ++round) {
      s.bob.sync_ok();
      if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(holding(s.bob.tree(), "bob's edit").size(), 1u);
    EXPECT_EQ(s.bob.local_change_count(), 0u);
    s.bob.expect_valid();
  }
}

// Alice deletes the folder she keeps the share in: bob's devices see nothing above the share, so
// no pull brings them the deletion, and the server refuses the body of bob's edit of a document
// in it. The edit is kept as a copy in bob's own root and pushed, his other edits go, and the
// syncs after it work.
// Bob never sees the folders above the share's top, so the deletion up there reaches his devices
// as the end of the share: they no longer show it, and what he wrote in it is kept as a copy.
TEST(SyncTwoUsers, AShareWhoseFolderAliceDeletedEndsAndBobsEditIsKeptAsACopy) {
  Shared s;
  auto& other = s.bobs.at(1);
  const Uuid doc = make(s.a, "/team/doc.md", "alice's");
  const Uuid up = make(s.a, "/up/");
  ASSERT_TRUE(svc::move_file(*s.a.core, s.team, up));
  s.a.sync_ok();
  const Uuid mine = make(s.bob, "/mine.md", "v1");
  s.bob.sync_ok();
  write(s.bob, doc, "bob's edit");
  write(s.bob, mine, "v2");
  ASSERT_TRUE(svc::delete_file(*s.a.core, up));
  s.a.sync_ok();

  for (int round = 0; round < 2; ++round) {
    s.bob.sync_ok();
    if (testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(holding(s.bob.tree(), "bob's edit"), (std::set<std::string>{"/doc copy.md"}));
  EXPECT_EQ(s.bob.local_change_count(), 0u);
  s.bob.expect_valid();
  other.sync_ok();
  const auto seen = other.tree();
  EXPECT_EQ(holding(seen, "bob's edit"), (std::set<std::string>{"/doc copy.md"}));
  EXPECT_EQ(holding(seen, "v2"), (std::set<std::string>{"/mine.md"}));
  for (const auto& shown : {s.bob.tree(), seen})
    for (const auto& [path, f] : shown)
      EXPECT_TRUE(f.id != s.team && f.id != doc) << path << " is still shown";
}

// Bob moves /team/sub/ out to his own tree and the document it held back into /team/; alice then
// withdraws his grant. His other device, which synced before all this, pulls the folder as his
// own while the server no longer lists the document, which its last-synced state still shows in
// that folder as alice's: the document goes with the share, and the folder is taken, whatever
// that device changed in it meanwhile.
TEST(SyncTwoUsers, AFolderMovedOutOfTheShareIsTakenWhenTheWithdrawalHidesWhatItHeld) {
  struct Case {
    const char* what;
    void (*change)(test_support::SyncDevice& other, const Uuid& sub);
  };
  const Case cases[] = {
      {"nothing changed", [](test_support::SyncDevice&, const Uuid&) {}},
      {"a document made in it",
       [](test_support::SyncDevice& other, const Uuid& sub) {
         ASSERT_TRUE(svc::create_file(*other.core, "new.md", sub, m::file_type::Document{}));
       }},
      {"a document made in it and deleted",
       [](test_support::SyncDevice& other, const Uuid& sub) {
         auto f = svc::create_file(*other.core, "new.md", sub, m::file_type::Document{});
         ASSERT_TRUE(f);
         ASSERT_TRUE(svc::delete_file(*other.core, f->id));
       }},
      {"the folder deleted",
       [](test_support::SyncDevice& other, const Uuid& sub) {
         ASSERT_TRUE(svc::delete_file(*other.core, sub));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Shared s;
    auto& other = s.bobs.at(1);
    const auto [sub, doc] = sub_with_doc(s);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(svc::move_file(*s.bob.core, sub, s.bob.root()));
    ASSERT_TRUE(svc::move_file(*s.bob.core, doc, s.team));
    s.bob.sync_ok();
    s.a.sync_ok();
    ASSERT_TRUE(svc::delete_share(*s.a.core, s.team, s.bob_key));
    s.a.sync_ok();
    c.change(other, sub);
    if (testing::Test::HasFatalFailure()) return;

    for (int round = 0; round < 2; ++round) {
      other.sync_ok();
      EXPECT_EQ(other.refused(), "");
    }
    s.bob.sync_ok();
    other.sync_ok();
    EXPECT_EQ(other.tree(), s.bob.tree());
    EXPECT_FALSE(other.tree().contains("/team/sub/doc.md"));
    other.expect_valid();
  }
}

// Alice deletes a document of /team/sub/; bob pulls that and then moves /team/sub/ out to his own
// tree, which keeps the deleted document as alice's. His other device takes both in one pull:
// alice owned the document as that device last synced it, so her deletion counts, and nothing
// is refused, with her grant for bob standing or withdrawn after the move.
TEST(SyncTwoUsers, ADeletionPulledWithTheMoveOfItsFolderOutOfTheShareIsTaken) {
  for (const bool withdrawn : {false, true}) {
    SCOPED_TRACE(withdrawn ? "withdrawn" : "shared");
    Shared s;
    auto& other = s.bobs.at(1);
    const auto [sub, doc] = sub_with_doc(s);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(svc::delete_file(*s.a.core, doc));
    s.a.sync_ok();
    s.bob.sync_ok();
    ASSERT_TRUE(svc::move_file(*s.bob.core, sub, s.bob.root()));
    s.bob.sync_ok();
    if (withdrawn) {
      s.a.sync_ok();
      ASSERT_TRUE(svc::delete_share(*s.a.core, s.team, s.bob_key));
      s.a.sync_ok();
      s.bob.sync_ok();
    }

    for (int round = 0; round < 2; ++round) {
      other.sync_ok();
      EXPECT_EQ(other.refused(), "");
    }
    EXPECT_EQ(other.tree(), s.bob.tree());
    EXPECT_TRUE(other.tree().contains("/sub/"));
    other.expect_valid();
  }
}

// Alice's second device is offline while she moves her /b/ into the share from the first; bob
// deletes what /b/ holds, then takes /b/ away from her: out to his own tree, or into a folder he
// shares with her and then withdraws. That device last synced /b/ in alice's own tree, so bob's
// deletion cannot be told from a forgery there and is refused, while the server, which no longer
// lists /b/ for alice, still lists the deleted file as hers. The refused file leaves that device
// with its folder, and so does what lies below it (a document of a deleted folder, which the
// server lists as hers too, and alice's later edit of it, taken there): its syncs go on, the
// refusal is reported once, and what it made meanwhile is kept (an edit as a copy, a new
// document under the root).
TEST(SyncTwoUsers, ARefusedFileWhoseFolderLeftTheListingLeavesWithIt) {
  struct Away {
    const char* what;
    void (*take)(Shared& s, const Uuid& b);
  };
  const Away aways[] = {
      {"moved out", [](Shared& s, const Uuid& b) {
         ASSERT_TRUE(svc::move_file(*s.bob.core, b, s.bob.root()));
         s.bob.sync_ok();
       }},
      {"moved into bob's share, then withdrawn", [](Shared& s, const Uuid& b) {
         const Uuid bobs = make(s.bob, "/bobs/");
         ASSERT_TRUE(svc::share_file(*s.bob.core, bobs, "alice", ks::tree::ShareMode::Write));
         s.bob.sync_ok();
         ASSERT_TRUE(svc::move_file(*s.bob.core, b, bobs));
         s.bob.sync_ok();
         s.a.sync_ok();
         ASSERT_TRUE(svc::delete_share(*s.bob.core, bobs, s.a.key()));
         s.bob.sync_ok();
       }},
  };
  struct Case {
    const char* below;  // what /b/ holds, which bob deletes
    const char* offline;
    // What the offline device does meanwhile; the text of the document it leaves, if any.
    std::string (*change)(test_support::SyncDevice& d, const Uuid& below);
    std::set<std::string> where;  // the paths that hold that text in the end
    // Whether a folder below holds /b/a/x.md, which alice's first device edits after the move.
    bool inside = false;
  };
  const Case cases[] = {
      {"/b/a.md", "nothing", [](test_support::SyncDevice&, const Uuid&) { return std::string(); },
       {}},
      {"/b/a/", "nothing", [](test_support::SyncDevice&, const Uuid&) { return std::string(); },
       {}},
      {"/b/a.md", "an edit",
       [](test_support::SyncDevice& d, const Uuid& doc) {
         write(d, doc, "offline edit");
         return std::string("offline edit");
       },
       {"/a copy.md"}},
      {"/b/a/", "a document made in it",
       [](test_support::SyncDevice& d, const Uuid&) {
         make(d, "/b/a/new.md", "made offline");
         return std::string("made offline");
       },
       {"/new.md"}},
      {"/b/a/", "nothing, with a document in it",
       [](test_support::SyncDevice&, const Uuid&) { return std::string(); }, {}, true},
  };
  for (const auto& away : aways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(away.what) + ", " + c.below + ", " + c.offline);
      Shared s;
      auto& offline = s.alices.at(1);
      const Uuid b = make(s.a, "/b/");
      const Uuid below = make(s.a, c.below, std::string(c.below).ends_with("/") ? "" : "alice's");
      const Uuid inside = c.inside ? make(s.a, "/b/a/x.md", "alice's") : Uuid{};
      s.a.sync_ok();
      offline.sync_ok();
      const std::string text = c.change(offline, below);
      ASSERT_TRUE(svc::move_file(*s.a.core, b, s.team));
      if (c.inside) write(s.a, inside, "alice's later edit");
      s.a.sync_ok();
      s.bob.sync_ok();
      ASSERT_TRUE(svc::delete_file(*s.bob.core, below));
      s.bob.sync_ok();
      away.take(s, b);
      if (testing::Test::HasFatalFailure()) return;
      s.a.sync_ok();

      offline.sync_ok();
      if (testing::Test::HasFatalFailure()) return;
      EXPECT_NE(offline.refused(), "");
      offline.sync_ok();
      EXPECT_EQ(offline.refused(), "");
      s.a.sync_ok();
      offline.sync_ok();
      EXPECT_EQ(offline.tree(), s.a.tree());
      if (!text.empty()) {
        EXPECT_EQ(holding(offline.tree(), text), c.where);
      }
      for (const auto& [path, f] : offline.tree())
        EXPECT_TRUE(f.id != b && f.id != below && f.id != inside) << path << " is still shown";
      EXPECT_EQ(offline.local_change_count(), 0u);
      offline.expect_valid();
    }
  }
}

}  // namespace
}  // namespace sync_two_users_test
