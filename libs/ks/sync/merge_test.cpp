#include "ks/sync/merge.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ks/encoding/fixed.h"
#include "ks/sync/merge_test_support.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/validate_known.h"

namespace ks::sync {
namespace {

using namespace ks::sync::testing;

TEST(SyncMerge, NothingChangedLeavesBothTablesAsTheyWere) {
  MergeFixture f;
  auto docs = f.folder(f.me.root, "docs");
  f.doc(docs, "a.md", "one");
  const auto before = f.fx.base.get().size();
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(r->attempts, 1u);
  EXPECT_EQ(f.fx.base.get().size(), before);
  EXPECT_TRUE(f.fx.local.get().empty());
}

// A merge over a server state this device validated before is examined near what it stages;
// a state it has not seen (the server changed something) gets the whole validation. The tree a
// merge leaves is known valid, so a sync that finds nothing to do, here or there, costs no pass
// of the whole validation.
TEST(SyncMerge, OverAKnownServerStateOnlyTheStagedFilesAreExamined) {
  struct Case {
    const char* what;
    bool local_rename, remote_rename;
    bool near;
  };
  const Case cases[] = {
      {"nothing here, nothing there", false, false, true},
      {"renamed here", true, false, true},
      {"renamed there", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree::forget_valid_trees();
    MergeFixture f;
    auto docs = f.folder(f.me.root, "docs");
    auto a = f.doc(docs, "a.md", "one");
    // The first merge of the process meets a tree it does not know: the whole check.
    auto learned = f.merge();
    ASSERT_TRUE(learned) << base::debug_string(learned.error());
    if (c.local_rename) f.local(a, f.rename(a, "mine.md"));
    if (c.remote_rename) f.remote_edit(a, f.rename(a, "theirs.md"), &f.me);
    const auto before = tree::validation_counts();
    auto r = f.merge();
    ASSERT_TRUE(r) << base::debug_string(r.error());
    const auto after = tree::validation_counts();
    EXPECT_EQ(after.near - before.near, c.near ? 1u : 0u);
    EXPECT_EQ(after.whole - before.whole, c.near ? 0u : 1u);
  }
}

// A sync with nothing to merge over the tree the last merge left writes nothing at all, and
// costs no pass of any check; a last-synced table written since by anything but a merge (a
// damaged or edited log, another program) is a tree this device does not know, and the whole
// merge judges it as it would any tree, refusing what it must.
TEST(SyncMerge, NothingToMergeOverAKnownTreeWritesNothingAndAnUnknownOneIsJudgedWhole) {
  struct Case {
    const char* what;
    bool edited_since;
  };
  for (const Case c : {Case{"the tree the last merge left", false},
                       Case{"a last-synced table written since", true}}) {
    SCOPED_TRACE(c.what);
    tree::forget_valid_trees();
    MergeFixture f;
    auto docs = f.folder(f.me.root, "docs");
    auto a = f.doc(docs, "a.md", "one");
    ASSERT_TRUE(f.merge());
    if (c.edited_since) f.fx.change(a, f.rename(a, std::string(250, 'n') + ".md"));
    (void)f.fx.base.take_pending(1);
    (void)f.fx.local.take_pending(1);
    const auto before = tree::validation_counts();
    auto r = f.merge();
    const auto after = tree::validation_counts();
    if (!c.edited_since) {
      ASSERT_TRUE(r) << base::debug_string(r.error());
      EXPECT_EQ(r->attempts, 1u);
      EXPECT_FALSE(f.fx.base.has_pending());
      EXPECT_FALSE(f.fx.local.has_pending());
      EXPECT_EQ(after.near - before.near, 1u);
      EXPECT_EQ(after.whole - before.whole, 0u);
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().kind().validation_failure(), nullptr);
    EXPECT_EQ(r.error().kind().validation_failure()->tag(), ValidationFailure::FileNameTooLong);
    EXPECT_EQ(after.whole - before.whole, 1u);
  }
}

// A valid tree may hold a live link whose target is deleted (validation asks only that the
// target be there), and the merge drops such a link whatever else it has to do: with nothing
// to merge over a tree known valid, by its digest (as a process knows one from the tree file
// beside the database) or vouched for by the core's mark (the links then read from the table's
// terms), the link goes all the same, as the whole merge drops it; every other link stays.
TEST(SyncMerge, NothingToMergeStillDropsALinkWhoseTargetIsDeleted) {
  enum class Known { Whole, Digest, Vouched };
  struct Case {
    const char* what;
    Known known;
    bool target_deleted;
  };
  for (const Case c : {Case{"judged whole, target deleted", Known::Whole, true},
                       Case{"by digest, target deleted", Known::Digest, true},
                       Case{"vouched, target deleted", Known::Vouched, true},
                       Case{"judged whole, target live", Known::Whole, false},
                       Case{"by digest, target live", Known::Digest, false},
                       Case{"vouched, target live", Known::Vouched, false}}) {
    SCOPED_TRACE(c.what);
    tree::forget_valid_trees();
    MergeFixture f;
    auto team = f.folder(f.bob.root, "team");
    auto kept = f.folder(f.bob.root, "kept");
    f.fx.share(team, f.bob, f.me, UserAccessMode::Write);
    f.fx.share(kept, f.bob, f.me, UserAccessMode::Read);
    auto link = f.link(f.me.root, team);
    auto other = f.add(f.me.root, "other link", m::file_type::Link{kept});
    f.doc(f.me.root, "plain.md", "text");
    if (c.target_deleted) f.fx.change(team, MergeFixture::remove(), &f.bob);
    if (c.known == Known::Digest)
      tree::remember_valid(tree::detail::digest_of_tree(tree::CoreTree(&f.fx.base)), f.me.pk);
    MergeOptions options;
    options.tables_vouched = c.known == Known::Vouched;
    bool leaves_valid = false;
    options.leaves_valid = &leaves_valid;
    const auto before = tree::validation_counts();
    auto r = f.merge(options);
    const auto after = tree::validation_counts();
    ASSERT_TRUE(r) << base::debug_string(r.error());
    EXPECT_TRUE(leaves_valid);
    EXPECT_EQ(f.deleted(link), c.target_deleted);
    EXPECT_EQ(f.fx.local.get(link) != nullptr, c.target_deleted);
    EXPECT_FALSE(f.deleted(other));
    EXPECT_EQ(f.fx.local.get(other), nullptr);
    EXPECT_EQ(f.fx.local.get().size(), c.target_deleted ? 1u : 0u);
    // A known tree with nothing to drop is decided without the whole check.
    if (!c.target_deleted) {
      EXPECT_EQ(after.whole - before.whole, c.known == Known::Whole ? 1u : 0u);
    }
  }
}

// A merge where all this device changed is new files of the account's own, over a last-synced
// tree of its own and nothing from the server, leaves the local records as they were made: the
// whole merge would make each again as it is. Where one of its passes would change something (a
// creation below a folder the server deleted, a file made and deleted here, a link whose target
// is gone, a grant, an attachments folder), the whole merge runs, and makes every file anew; so
// it does for fewer new files than a tree the process knows holds, where it judges only what
// changed.
TEST(SyncMerge, NewOwnFilesOverAnOwnTreeAreLeftAsMadeUnlessAPassWouldChangeThem) {
  struct Case {
    const char* what;
    // What the case adds to the plain new files; the check of what the merge did with it.
    std::function<std::function<void(MergeFixture&)>(MergeFixture&, const Uuid& docs)> add;
    bool left_as_made;
  };
  const auto nothing = [](MergeFixture&, const Uuid&) { return [](MergeFixture&) {}; };
  // A tree of the account known to the process, with `more_synced` files beside it and
  // `more_new` files made here.
  const auto known = [](int more_synced, int more_new) {
    return [=](MergeFixture& f, const Uuid& docs) {
      for (int i = 0; i < more_synced; ++i) f.doc(docs, "s" + std::to_string(i) + ".md", "s");
      for (int i = 0; i < more_new; ++i)
        f.local_doc(docs, "n" + std::to_string(i) + ".md", "n");
      tree::remember_valid(tree::detail::digest_of_tree(tree::CoreTree(&f.fx.base)), f.me.pk);
      return [](MergeFixture&) {};
    };
  };
  const Case cases[] = {
      {"only new files", nothing, true},
      {"fewer new files than a known tree holds", known(4, 0), false},
      {"as many new files as a known tree holds, or more", known(0, 4), true},
      {"a new file below a folder the server deleted",
       [](MergeFixture& f, const Uuid& docs) {
         auto gone = f.folder(docs, "gone");
         f.fx.change(gone, MergeFixture::remove(), &f.me);
         auto lost = f.local_doc(gone, "lost.md", "lost");
         return [lost](MergeFixture& g) { EXPECT_EQ(g.fx.local.get(lost), nullptr); };
       },
       false},
      {"a new file deleted here",
       [](MergeFixture& f, const Uuid& docs) {
         auto x = f.local_doc(docs, "x.md", "x");
         f.local(x, MergeFixture::remove());
         return [x](MergeFixture& g) { EXPECT_EQ(g.fx.local.get(x), nullptr); };
       },
       false},
      {"a link whose target the server deleted",
       [](MergeFixture& f, const Uuid&) {
         auto team = f.folder(f.bob.root, "team");
         f.fx.share(team, f.bob, f.me, UserAccessMode::Write);
         auto link = f.link(f.me.root, team);
         f.fx.change(team, MergeFixture::remove(), &f.bob);
         return [link](MergeFixture& g) { EXPECT_TRUE(g.deleted(link)); };
       },
       false},
      {"a new file shared with bob",
       [](MergeFixture& f, const Uuid& docs) {
         auto x = f.local_doc(docs, "shared.md", "s");
         f.local(x, f.grant(x, f.me, f.bob, UserAccessMode::Write));
         return [x](MergeFixture& g) {
           bool granted = false;
           for (const auto& k : m::meta_user_access_keys(g.now(x)))
             granted = granted || (k.encrypted_for == g.bob.pk && !k.deleted);
           EXPECT_TRUE(granted);
         };
       },
       false},
      {"a new attachments folder",
       [](MergeFixture& f, const Uuid& docs) {
         auto d = f.local_doc(docs, "n.md", "n");
         auto att = f.local_add(docs, "n-attachments", m::file_type::Folder{}, d);
         return [att](MergeFixture& g) { EXPECT_EQ(g.name_of(att), "n-attachments"); };
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MergeFixture f;
    auto docs = f.folder(f.me.root, "docs");
    f.doc(docs, "old.md", "old");
    auto fresh = f.local_add(docs, "fresh", m::file_type::Folder{});
    const std::vector<Uuid> made{fresh, f.local_doc(fresh, "a.md", "a"),
                                 f.local_doc(docs, "b.md", "b")};
    auto check = c.add(f, docs);
    std::map<Uuid, base::Bytes> before;
    for (const auto& id : made) before[id] = encoding::encode_fixed(*f.fx.local.get(id));
    auto r = f.merge();
    ASSERT_TRUE(r) << base::debug_string(r.error());
    if (c.left_as_made) EXPECT_EQ(r->attempts, 1u);
    EXPECT_TRUE(tree::knows_trees_of(f.me.pk));
    for (const auto& id : made) {
      SCOPED_TRACE(f.names[id]);
      const m::SignedMeta* s = f.fx.local.get(id);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(encoding::encode_fixed(*s) == before[id], c.left_as_made);
      EXPECT_TRUE(m::verify(*s, f.me.pk));
      EXPECT_EQ(f.name_of(id), f.names[id]);
    }
    EXPECT_EQ(f.content_of(made[1]), "a");
    EXPECT_EQ(f.content_of(made[2]), "b");
    check(f);
  }
}

// The files only this device has are made on the merged tree and signed together on the
// workers: each record verifies, and its signature is the one a signing of its bytes on this
// thread gives (the nonces are deterministic), so the records are those of a serial merge.
TEST(SyncMerge, NewFilesSignedTogetherAreTheRecordsOfASerialSigning) {
  MergeFixture f;
  auto docs = f.folder(f.me.root, "docs");
  std::vector<Uuid> made;
  Uuid folder = docs;
  for (int i = 0; i < 48; ++i) {
    const bool is_folder = i % 6 == 0;
    auto id = is_folder ? f.local_add(folder, "sub " + std::to_string(i), m::file_type::Folder{})
                        : f.local_doc(folder, "n" + std::to_string(i) + ".md", "text " + std::to_string(i));
    if (is_folder) folder = id;
    made.push_back(id);
  }
  // A change from the server, so that the whole merge runs: new files alone are left as made.
  f.remote_edit(docs, f.rename(docs, "papers"), &f.me);
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  for (const auto& id : made) {
    SCOPED_TRACE(id.to_string());
    const m::SignedMeta* s = f.fx.local.get(id);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(m::verify(*s, f.me.pk));
    auto serial = m::sign_digest(f.me.account.private_key,
                                 m::sha256(encoding::encode_fixed(s->timestamped_value)));
    ASSERT_TRUE(serial);
    EXPECT_EQ(s->signature, *serial);
    EXPECT_EQ(f.name_of(id), f.names[id]);
  }
}

// A file made here is made twice by a merge, on the scratch tree and on the merged one, and the
// merged record takes the scratch record's sealed name and wrapped key: each must hold under the
// parent the file has on the merged tree (its name's HMAC under that folder's key, its key
// wrapped under it, the folder's owner), for new folders, files in them, files in folders the
// server has, and attachments folders beside their documents, one of them moved by the server.
TEST(SyncMerge, NewFilesAreSealedUnderTheirMergedParents) {
  MergeFixture f;
  auto home = f.folder(f.me.root, "home");
  auto away = f.folder(f.me.root, "away");
  auto moved_doc = f.doc(home, "moved.md", "v1");
  f.remote_edit(moved_doc, f.move(moved_doc, away), &f.me);
  auto fresh = f.local_add(home, "fresh", m::file_type::Folder{});
  auto deep = f.local_add(fresh, "deep", m::file_type::Folder{});
  std::vector<Uuid> made{fresh, deep};
  made.push_back(f.local_doc(deep, "a.md", "a"));
  made.push_back(f.local_doc(home, "b.md", "b"));
  auto new_doc = f.local_doc(fresh, "c.md", "c");
  made.push_back(new_doc);
  made.push_back(f.local_add(fresh, "c-attachments", m::file_type::Folder{}, new_doc));
  made.push_back(f.local_add(home, "moved-attachments", m::file_type::Folder{}, moved_doc));
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  for (const auto& id : made) {
    SCOPED_TRACE(f.names[id]);
    const m::Meta& meta = f.now(id);
    const Uuid parent = m::meta_parent(meta);
    if (f.names[id] == "moved-attachments") EXPECT_EQ(parent, away);
    const m::AesKey& parent_key = f.fx.keys.at(parent);
    const auto encoded = encoding::encode_fixed(f.names[id]);
    EXPECT_EQ(m::meta_name(meta).hmac, m::hmac_sha256(parent_key, {encoded}));
    EXPECT_EQ(m::decrypt_file_name(m::meta_name(meta), f.fx.keys.at(id)).value(), f.names[id]);
    EXPECT_EQ(m::aes_decrypt(parent_key, m::meta_folder_access_key(meta)).value(),
              f.fx.keys.at(id));
    EXPECT_EQ(m::meta_owner(meta), m::meta_owner(f.now(parent)));
    EXPECT_EQ(f.name_of(id), f.names[id]);
  }
}

TEST(SyncMerge, NoAccountWritesNothing) {
  MergeFixture f;
  auto a = f.doc(f.me.root, "a.md");
  f.local(a, f.rename(a, "b.md"));
  f.remote_edit(a, f.rename(a, "c.md"));
  auto none = core::Keychain::from_account(nullptr);
  auto r = merge_tables(f.fx.base, f.fx.local, f.remote, none, f.docs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind().tag(), KsErrTag::AccountNonexistent);
  EXPECT_EQ(f.name_of(a), "b.md");
  EXPECT_EQ(f.fx.local.get().size(), 1u);
}

// Place and name, changed on one side, both, or neither.
TEST(SyncMerge, PlacesAndNamesFollowTheirRules) {
  struct Case {
    const char* what;
    bool local_move, remote_move, local_rename, remote_rename;
    const char* parent;  // "x" (local's folder), "y" (server's), "home"
    const char* name;
    bool local_change_left;
  };
  const Case cases[] = {
      {"only here moved", true, false, false, false, "x", "f.md", true},
      {"only server moved", false, true, false, false, "y", "f.md", false},
      {"both moved", true, true, false, false, "y", "f.md", false},
      {"only here renamed", false, false, true, false, "home", "mine.md", true},
      {"both renamed", false, false, true, true, "home", "theirs.md", false},
      {"moved here, renamed there", true, false, false, true, "x", "theirs.md", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MergeFixture f;
    auto home = f.folder(f.me.root, "home");
    auto x = f.folder(f.me.root, "x");
    auto y = f.folder(f.me.root, "y");
    auto file = f.doc(home, "f.md");
    if (c.local_move) f.local(file, f.move(file, x));
    if (c.local_rename) f.local(file, f.rename(file, "mine.md"));
    if (c.remote_move) f.remote_edit(file, f.move(file, y), &f.me);
    if (c.remote_rename) f.remote_edit(file, f.rename(file, "theirs.md"), &f.me);
    auto r = f.merge();
    ASSERT_TRUE(r) << base::debug_string(r.error());
    const auto want = std::string(c.parent) == "x" ? x : std::string(c.parent) == "y" ? y : home;
    EXPECT_EQ(m::meta_parent(f.now(file)), want);
    EXPECT_EQ(f.name_of(file), c.name);
    EXPECT_EQ(f.fx.local.get(file) != nullptr, c.local_change_left);
  }
}

TEST(SyncMerge, DeletionsAgainstRenamesMovesAndEdits) {
  MergeFixture f;
  auto home = f.folder(f.me.root, "home");
  auto other = f.folder(f.me.root, "other");
  auto gone_here = f.doc(home, "a.md");
  auto gone_there = f.doc(home, "b.md", "old");
  f.local(gone_here, MergeFixture::remove());
  f.remote_edit(gone_here, f.rename(gone_here, "a2.md"), &f.me);
  f.local(gone_there, f.rename(gone_there, "mine.md"));
  f.local(gone_there, f.write(gone_there, "mine"));
  f.local(gone_there, f.move(gone_there, other));
  f.remote_edit(gone_there, MergeFixture::remove(), &f.me);
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_TRUE(f.deleted(gone_here));
  EXPECT_EQ(f.name_of(gone_here), "a2.md");
  EXPECT_TRUE(f.deleted(gone_there));
  EXPECT_EQ(f.fx.local.get(gone_there), nullptr);
  // The edit the server never saw stays, as a copy where this device had put the document.
  const auto kept = f.children_of(other);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept.begin()->first.ends_with(" copy.md")) << kept.begin()->first;
  EXPECT_EQ(f.content_of(kept.begin()->second), "mine");
}

// A folder moved here into a folder the server deleted (or into one made here inside it) stays
// where the server has it, with what the server put in it meanwhile: whoever deleted the folder
// never saw it there. The move is not made, and nothing of the folder is deleted.
TEST(SyncMerge, AMoveIntoAFolderTheServerDeletedIsNotMade) {
  for (const bool into_new : {false, true}) {
    SCOPED_TRACE(into_new ? "into a folder made here inside it" : "into the deleted folder");
    MergeFixture f;
    auto gone = f.folder(f.me.root, "gone");
    auto moved = f.folder(f.me.root, "moved");
    auto there = f.doc(f.me.root, "there.md", "theirs");
    const Uuid dest = into_new ? f.local_add(gone, "new", m::file_type::Folder{}) : gone;
    f.local(moved, f.move(moved, dest));
    f.remote_edit(there, f.move(there, moved), &f.me);
    f.remote_edit(gone, MergeFixture::remove(), &f.me);
    auto r = f.merge();
    ASSERT_TRUE(r) << base::debug_string(r.error());
    EXPECT_TRUE(f.deleted(gone));
    EXPECT_FALSE(f.deleted(moved));
    EXPECT_EQ(m::meta_parent(f.now(moved)), f.me.root);
    EXPECT_EQ(f.children_of(moved), (std::map<std::string, Uuid>{{"there.md", there}}));
    EXPECT_EQ(f.content_of(there), "theirs");
  }
}

// The server holds a change of the file that the pull refused, so the merge never saw it. Each
// kind of local change of the file stays a local change over its last-synced version, for the
// push to send once the server's record can be taken; a document's edit goes into a copy, which
// needs no record of the server's.
TEST(SyncMerge, ALocalChangeOfARefusedFileStaysALocalChange) {
  struct Files {
    Uuid home, dest, file;
  };
  using Step = std::function<void(MergeFixture&, const Files&)>;
  struct Case {
    const char* what;
    Step change;
    Step check;
    bool row_left;
  };
  auto carol = [](MergeFixture& f) -> tree::testing::FixtureUser& { return f.fx.user("carol"); };
  const Case cases[] = {
      {"rename", [](MergeFixture& f, const Files& x) { f.local(x.file, f.rename(x.file, "g.md")); },
       [](MergeFixture& f, const Files& x) { EXPECT_EQ(f.name_of(x.file), "g.md"); }, true},
      {"move", [](MergeFixture& f, const Files& x) { f.local(x.file, f.move(x.file, x.dest)); },
       [](MergeFixture& f, const Files& x) { EXPECT_EQ(m::meta_parent(f.now(x.file)), x.dest); },
       true},
      {"deletion", [](MergeFixture& f, const Files& x) { f.local(x.file, MergeFixture::remove()); },
       [](MergeFixture& f, const Files& x) { EXPECT_TRUE(f.deleted(x.file)); }, true},
      {"share",
       [&](MergeFixture& f, const Files& x) {
         f.local(x.file, f.grant(x.file, f.me, carol(f), UserAccessMode::Read));
       },
       [&](MergeFixture& f, const Files& x) {
         EXPECT_EQ(tree::live_grant(f.now(x.file), carol(f).pk), UserAccessMode::Read);
       },
       true},
      {"withdrawn share",
       [](MergeFixture& f, const Files& x) { f.local(x.file, MergeFixture::withdraw(f.bob.pk)); },
       [](MergeFixture& f, const Files& x) {
         EXPECT_EQ(tree::live_grant(f.now(x.file), f.bob.pk), std::nullopt);
       },
       true},
      {"edit and rename",
       [](MergeFixture& f, const Files& x) {
         f.local(x.file, f.write(x.file, "mine"));
         f.local(x.file, f.rename(x.file, "g.md"));
       },
       [](MergeFixture& f, const Files& x) {
         EXPECT_EQ(f.name_of(x.file), "g.md");
         EXPECT_EQ(f.content_of(x.file), "v1");
         const auto kids = f.children_of(x.home);
         ASSERT_TRUE(kids.contains("g copy.md"));
         EXPECT_EQ(f.content_of(kids.at("g copy.md")), "mine");
       },
       true},
      {"edit",
       [](MergeFixture& f, const Files& x) { f.local(x.file, f.write(x.file, "mine")); },
       [](MergeFixture& f, const Files& x) {
         EXPECT_EQ(f.content_of(x.file), "v1");
         const auto kids = f.children_of(x.home);
         ASSERT_TRUE(kids.contains("f copy.md"));
         EXPECT_EQ(f.content_of(kids.at("f copy.md")), "mine");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MergeFixture f;
    Files x;
    x.home = f.folder(f.me.root, "home");
    x.dest = f.folder(f.me.root, "dest");
    x.file = f.doc(x.home, "f.md", "v1");
    f.fx.share(x.file, f.me, f.bob, UserAccessMode::Write);
    c.change(f, x);
    MergeOptions options;
    options.refused = {x.file};
    auto r = f.merge(options);
    ASSERT_TRUE(r) << base::debug_string(r.error());
    EXPECT_EQ(f.fx.local.get(x.file) != nullptr, c.row_left);
    if (const m::SignedMeta* row = f.fx.local.get(x.file)) {
      const m::Meta* synced = &tree::meta_of(*f.fx.base.get(x.file));
      EXPECT_EQ(m::meta_doc_hmac(tree::meta_of(*row)), m::meta_doc_hmac(*synced))
          << "the edit went into the copy, not onto the held-back change";
    }
    c.check(f, x);
  }
}

// Another account's folder whose server record the pull refused, a record that deletes it (as
// a writer of a folder above a share's top may delete it, unprovably here): the server holds all
// below it deleted and refuses any change of those, while this device still shows the folder.
// What was changed below it is merged as a change the deletion overtook: nothing of it is made
// (no change is left to push), and a document's edit is kept as a copy in the account's root.
// Below a folder of the account's own such a record is a forgery, and the edit is made in place.
TEST(SyncMerge, AChangeBelowAnothersFolderWhoseRefusedRecordDeletesItKeepsOnlyItsWritingAsACopy) {
  struct Files {
    Uuid gone, doc, mine;
    std::optional<Uuid> made;
  };
  struct Case {
    const char* what;
    std::function<void(MergeFixture&, Files&)> change;
    std::optional<std::string> copy;  // the content of the copy in the root, when one is made
  };
  const Case cases[] = {
      {"an edit", [](MergeFixture& f, Files& x) { f.local(x.doc, f.write(x.doc, "mine")); },
       "mine"},
      {"an edit and a rename",
       [](MergeFixture& f, Files& x) {
         f.local(x.doc, f.write(x.doc, "mine"));
         f.local(x.doc, f.rename(x.doc, "g.md"));
       },
       "mine"},
      {"an edit moved out",
       [](MergeFixture& f, Files& x) {
         f.local(x.doc, f.write(x.doc, "mine"));
         f.local(x.doc, f.move(x.doc, f.me.root));
       },
       "mine"},
      {"a deletion", [](MergeFixture& f, Files& x) { f.local(x.doc, f.remove()); }, std::nullopt},
      {"a new document",
       [](MergeFixture& f, Files& x) { x.made = f.local_doc(x.gone, "new.md", "new"); }, "new"},
      {"a document moved in",
       [](MergeFixture& f, Files& x) { f.local(x.mine, f.move(x.mine, x.gone)); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MergeFixture f;
    Files x;
    x.gone = f.folder(f.bob.root, "gone");
    f.fx.share(x.gone, f.bob, f.me, UserAccessMode::Write);
    const Uuid link = f.link(f.me.root, x.gone);
    x.doc = f.doc(x.gone, "f.md", "v1");
    x.mine = f.doc(f.me.root, "mine.md", "m");
    c.change(f, x);
    MergeOptions options;
    options.refused = {x.gone};
    options.refused_deletions = {x.gone};
    auto r = f.merge(options);
    ASSERT_TRUE(r) << base::debug_string(r.error());
    // Nothing is left that the server would refuse: only the copy goes.
    for (const Uuid& id : {x.gone, x.doc, x.mine}) EXPECT_EQ(f.fx.local.get(id), nullptr);
    EXPECT_EQ(f.fx.local.get().size(), c.copy ? 1u : 0u);
    EXPECT_EQ(m::meta_parent(f.now(x.doc)), x.gone);
    EXPECT_EQ(f.name_of(x.doc), "f.md");
    EXPECT_EQ(f.content_of(x.doc), "v1");
    EXPECT_EQ(m::meta_parent(f.now(x.mine)), f.me.root);
    if (x.made) {
      EXPECT_EQ(f.fx.meta(*x.made), nullptr);
    }
    std::optional<std::string> copy;
    for (const auto& [name, id] : f.children_of(f.me.root))
      if (id != link && id != x.mine && id != x.doc) copy = f.content_of(id);
    EXPECT_EQ(copy, c.copy);
  }
  MergeFixture f;
  const Uuid own = f.folder(f.me.root, "own");
  const Uuid doc = f.doc(own, "f.md", "v1");
  f.local(doc, f.write(doc, "mine"));
  MergeOptions options;
  options.refused = {own};
  options.refused_deletions = {own};
  auto r = f.merge(options);
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(f.content_of(doc), "mine");
  EXPECT_EQ(f.children_of(f.me.root).size(), 1u);
}

TEST(SyncMerge, AFolderMovedIntoAFolderTheServerMovedIntoItRevertsTheLocalMove) {
  MergeFixture f;
  auto a = f.folder(f.me.root, "A");
  auto b = f.folder(f.me.root, "B");
  f.local(a, f.move(a, b));
  f.remote_edit(b, f.move(b, a), &f.me);
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(r->attempts, 2u);
  EXPECT_EQ(m::meta_parent(f.now(a)), f.me.root);
  EXPECT_EQ(m::meta_parent(f.now(b)), a);
  EXPECT_EQ(f.fx.local.get(a), nullptr);
}

TEST(SyncMerge, TwoFilesGivenOneNameNumberTheLocalOne) {
  MergeFixture f;
  auto home = f.folder(f.me.root, "home");
  auto theirs = f.remote_add(home, "a.md", m::file_type::Document{}, &f.me);
  auto theirs2 = f.remote_add(home, "a 2.md", m::file_type::Document{}, &f.me);
  auto mine = f.local_doc(home, "a.md", "mine");
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(r->attempts, 3u);
  EXPECT_EQ(f.name_of(theirs), "a.md");
  EXPECT_EQ(f.name_of(theirs2), "a 2.md");
  EXPECT_EQ(f.name_of(mine), "a 3.md");
  EXPECT_EQ(f.content_of(mine), "mine");
}

TEST(SyncMerge, APathConflictOfTheServersFilesCannotBeResolved) {
  MergeFixture f;
  auto home = f.folder(f.me.root, "home");
  auto one = f.remote_add(home, "a.md", m::file_type::Document{}, &f.me);
  auto two = f.remote_add(home, "a.md", m::file_type::Document{}, &f.me);
  auto r = f.merge();
  ASSERT_FALSE(r);
  const auto lo = one.bytes < two.bytes ? one : two;
  const auto hi = one.bytes < two.bytes ? two : one;
  EXPECT_EQ(error_text(r.error()), "sync failed to resolve path conflict: {" + lo.to_string() +
                                       ", " + hi.to_string() + "}");
  EXPECT_TRUE(f.fx.local.get().empty());
}

TEST(SyncMerge, ALinkWhoseTargetTheServerDeletedIsDeleted) {
  MergeFixture f;
  auto shared = f.folder(f.bob.root, "bobs");
  f.fx.share(shared, f.bob, f.me, UserAccessMode::Read);
  auto link = f.local_add(f.me.root, "bobs", m::file_type::Link{shared});
  f.remote_edit(shared, MergeFixture::remove());
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_GE(r->attempts, 2u);
  EXPECT_TRUE(f.fx.local.get(link) == nullptr || f.deleted(link));
}

TEST(SyncMerge, ShareGrantsFollowTheirRules) {
  MergeFixture f;
  auto carol = &f.fx.user("carol");
  auto up = f.folder(f.me.root, "up");
  auto down = f.folder(f.me.root, "down");
  auto lost = f.folder(f.me.root, "lost");
  f.fx.share(up, f.me, *carol, UserAccessMode::Read);
  f.fx.share(down, f.me, *carol, UserAccessMode::Write);
  f.local(up, f.grant(up, f.me, *carol, UserAccessMode::Write));
  f.local(down, f.grant(down, f.me, *carol, UserAccessMode::Read));
  f.local(lost, f.grant(lost, f.me, *carol, UserAccessMode::Read));
  f.remote_edit(lost, f.grant(lost, f.me, *carol, UserAccessMode::Write), &f.me);
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  auto mode_of = [&](const Uuid& id) { return tree::live_grant(f.now(id), carol->pk); };
  EXPECT_EQ(mode_of(up), UserAccessMode::Write);
  EXPECT_EQ(mode_of(down), UserAccessMode::Read);
  EXPECT_EQ(mode_of(lost), UserAccessMode::Write);
}

TEST(SyncMerge, AnAttachmentsFolderMadeOnBothSidesBecomesTheServersOne) {
  MergeFixture f;
  auto home = f.folder(f.me.root, "home");
  auto doc = f.doc(home, "plan.md");
  auto theirs = f.remote_add(home, "plan-attachments", m::file_type::Folder{}, &f.me, doc);
  auto mine = f.local_add(home, "plan-attachments", m::file_type::Folder{}, doc);
  auto inside = f.local_doc(mine, "photo.png", "pixels");
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(f.fx.local.get(mine), nullptr);
  EXPECT_EQ(f.fx.meta(mine), nullptr);
  EXPECT_EQ(m::meta_parent(f.now(inside)), theirs);
  EXPECT_EQ(f.content_of(inside), "pixels");
}

}  // namespace
}  // namespace ks::sync
