/*
 * Builds pairs of trees in a MergeFixture, one as this side has it and one as the server left it,
 * and pins down what the access walks answer on them. A test shapes the shared base, lays local
 * and remote edits over it, then takes f.view() and remote_view(f) and passes both to the
 * functions under test. Small fixed cases come first; a seeded random test then holds the memoised
 * walks against the plain ones, before and after a tree changes. The last tests cover the order
 * and the place in which new files are created.
 */
#include "ks/sync/access_check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ks/sync/merge_test_support.h"
#include "ks/sync/remap.h"

namespace ks::sync {
namespace {

using namespace ks::sync::testing;

// The remote edits over the shared base, without the local changes. The base goes in by pointer,
// so the fixture must outlive the view.
auto remote_view(MergeFixture& f) {
  return tree::CachingTree(tree::stage(tree::CoreTree(&f.fx.base), tree::MetaList(f.remote)));
}

TEST(SyncMergeAccess, AShareTurnedDownLocallyGrantsNothing) {
  MergeFixture f;
  auto team = f.folder(f.bob.root, "team");
  f.fx.share(team, f.bob, f.me, UserAccessMode::Write);
  auto doc = f.doc(team, "a.md");
  f.local(team, MergeFixture::withdraw(f.me.pk));
  auto local = f.view();
  auto remote = remote_view(f);
  // The target still holds the live Write grant on team; the walk up from doc skips team because
  // the local record's key is deleted, which leaves no mode.
  auto mode = rebased_access_mode(local, remote, f.me.pk, doc);
  ASSERT_TRUE(mode);
  EXPECT_FALSE(mode->has_value());
  // The turned-down key is still a key: the account is not without access to the folder.
  auto none = has_no_access(local, remote, f.me.pk, team);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // doc carries no key of its own, so the answer comes from the combined walk, and the withdrawn
  // share on team no longer gives it a mode.
  auto none_below = has_no_access(local, remote, f.me.pk, doc);
  ASSERT_TRUE(none_below);
  EXPECT_TRUE(*none_below);
}

TEST(SyncMergeAccess, AFolderTheServerMovedIntoAWritableShareIsWritable) {
  MergeFixture f;
  auto team = f.folder(f.bob.root, "team");
  f.fx.share(team, f.bob, f.me, UserAccessMode::Write);
  auto reading = f.folder(f.bob.root, "reading");
  f.fx.share(reading, f.bob, f.me, UserAccessMode::Read);
  auto doc = f.doc(reading, "a.md");
  f.remote_edit(reading, f.move(reading, team));
  auto local = f.view();
  auto remote = remote_view(f);
  // The local view still has reading in its old place, so only the Read share counts here.
  auto plain = tree::access_mode(local, f.me.pk, doc);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, UserAccessMode::Read);
  // At reading the two trees disagree on the parent, so the access at team is looked up in the
  // remote view and raises Read to Write.
  auto combined = combined_access_mode(local, remote, f.me.pk, doc);
  ASSERT_TRUE(combined);
  EXPECT_EQ(*combined, UserAccessMode::Write);
}

TEST(SyncMergeAccess, MayWriteIntoFilesTheTargetLacks) {
  MergeFixture f;
  auto home = f.folder(f.me.root, "home");
  auto made = f.local_add(home, "new", m::file_type::Folder{});
  auto inside = f.local_add(made, "inner", m::file_type::Folder{});
  auto local = f.view();
  auto remote = remote_view(f);
  // The remote view lacks both inner and new, so after the local check the walk climbs inner, new,
  // home and judges the access at home.
  auto ok = may_write_into(local, remote, f.me.pk, inside);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  // An id that neither tree holds is answered with false, not with an error.
  auto nowhere = may_write_into(local, remote, f.me.pk, Uuid::new_v4());
  ASSERT_TRUE(nowhere);
  EXPECT_FALSE(*nowhere);
}

// Parent cycles in what a server sent end every walk.
TEST(SyncMergeAccess, ACycleOfParentsEndsTheWalks) {
  MergeFixture f;
  auto a = f.folder(f.me.root, "a");
  auto b = f.folder(a, "b");
  // Remotely a now lies in b while b still lies in a; locally a stays under the root.
  f.remote_edit(a, f.move(a, b), &f.me);
  f.local(b, f.rename(b, "c"));
  auto local = f.view();
  auto remote = remote_view(f);
  auto made = f.local_add(b, "x", m::file_type::Folder{});
  auto local2 = f.view();
  // The local chain reaches the root, but the target is judged from b, whose remote chain is just
  // b and a and meets no grant.
  auto w = may_write_into(local2, remote, f.me.pk, made);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  EXPECT_EQ(topological_order(remote, {a, b}).size(), 2u);
  (void)local;
}

// The memo gives the plain walks' answers on trees of every shape the merge meets: shares at
// several depths, grants turned down here, folders the server moved, attachments folders, files
// made here, a parent cycle, ids the trees lack; and again after the tree it is over changed.
TEST(SyncMergeAccess, MemoisedAnswersAreThePlainOnes) {
  // A fixed seed gives the same sequence of draws on each run, so a failing round can be repeated.
  std::mt19937 rng(6900);
  for (int round = 0; round < 6; ++round) {
    MergeFixture f;
    const UserAccessMode modes[] = {UserAccessMode::Read, UserAccessMode::Write,
                                    UserAccessMode::Owner};
    // The two roots hold indexes 0 and 1; later draws of 2 + rng() % (size - 2) pass over them, so
    // with 26 folders they pick from 2 to 25 and no root is moved or turned down.
    std::vector<Uuid> folders{f.me.root, f.bob.root};
    std::vector<Uuid> all{f.me.root, f.bob.root};
    for (int i = 0; i < 24; ++i) {
      const Uuid parent = folders[rng() % folders.size()];
      auto id = f.folder(parent, "f" + std::to_string(i));
      if (rng() % 4 == 0 && m::meta_owner(f.now(id)) == f.bob.pk)
        f.fx.share(id, f.bob, f.me, modes[rng() % 2]);
      folders.push_back(id);
      all.push_back(id);
    }
    std::vector<Uuid> docs;
    for (int i = 0; i < 30; ++i) {
      auto id = f.doc(folders[rng() % folders.size()], "d" + std::to_string(i) + ".md");
      docs.push_back(id);
      all.push_back(id);
    }
    // An attachments folder sits beside its document, and memoised_walk answers it whole instead
    // of through its parent's entry.
    for (int i = 0; i < 3; ++i) {
      const Uuid doc = docs[rng() % docs.size()];
      all.push_back(
          f.add(m::meta_parent(f.now(doc)), "a" + std::to_string(i), m::file_type::Folder{}, doc));
    }
    for (int i = 0; i < 3; ++i) {
      const Uuid id = folders[2 + rng() % (folders.size() - 2)];
      if (!m::meta_user_access_keys(f.now(id)).empty())
        f.local(id, MergeFixture::withdraw(f.me.pk));
    }
    // Odd turns make folders that join the pool, so later files can land inside folders the server
    // has never seen.
    for (int i = 0; i < 10; ++i) {
      const Uuid parent = folders[rng() % folders.size()];
      auto id = f.local_add(parent, "n" + std::to_string(i),
                            i % 2 ? m::FileType(m::file_type::Folder{}) : m::file_type::Document{});
      if (i % 2) folders.push_back(id);
      all.push_back(id);
    }
    // The server moved some folders elsewhere; in one round two of them into each other.
    for (int i = 0; i < 4; ++i) {
      const Uuid id = folders[2 + rng() % (folders.size() - 2)];
      const Uuid to = folders[rng() % folders.size()];
      // Folders made locally are in the pool but not in the base, so they are skipped here.
      if (id != to && f.fx.base.get(id) && f.fx.base.get(to)) f.remote_edit(id, f.move(id, to));
    }
    // A cycle that does not depend on the draws: a walk up the remote parents from a or b returns
    // to its start, which makes memoised_walk fall back to the plain answer.
    if (round == 3) {
      auto a = f.folder(f.me.root, "ca");
      auto b = f.folder(a, "cb");
      f.remote_edit(a, f.move(a, b), &f.me);
      all.push_back(a);
      all.push_back(b);
      all.push_back(f.local_add(b, "below", m::file_type::Folder{}));
    }
    all.push_back(Uuid::new_v4());

    auto local = f.view();
    auto remote = remote_view(f);
    auto scratch = tree::CachingTree(tree::stage(remote, tree::MetaList{}));
    // One memo for each target tree: memo_fits empties a memo when the tree's address differs, so
    // a shared one would lose its entries at each switch.
    AccessMemo over_remote, over_scratch;
    auto same = [&](const char* when) {
      for (const auto& id : all) {
        SCOPED_TRACE(std::string(when) + " round " + std::to_string(round) + " " + id.to_string());
        // The second pass meets the entries the first one left, so both filling and reading the
        // memo are compared.
        for (int twice = 0; twice < 2; ++twice) {
          auto plain = combined_access_mode(local, remote, f.me.pk, id);
          auto kept = combined_access_mode(local, remote, f.me.pk, id, over_remote);
          ASSERT_EQ(plain.has_value(), kept.has_value());
          if (plain) EXPECT_EQ(*plain, *kept);
          auto rebased = rebased_access_mode(local, scratch, f.me.pk, id);
          auto rebased_kept = rebased_access_mode(local, scratch, f.me.pk, id, over_scratch);
          ASSERT_EQ(rebased.has_value(), rebased_kept.has_value());
          if (rebased) EXPECT_EQ(*rebased, *rebased_kept);
          auto none = has_no_access(local, remote, f.me.pk, id);
          auto none_kept = has_no_access(local, remote, f.me.pk, id, &over_remote);
          ASSERT_EQ(none.has_value(), none_kept.has_value());
          if (none) EXPECT_EQ(*none, *none_kept);
          // This goes through both maps of over_scratch, the combined answers for the local check
          // and the rebased ones for the target.
          auto w = may_write_into(local, scratch, f.me.pk, id);
          auto w_kept = may_write_into(local, scratch, f.me.pk, id, &over_scratch);
          ASSERT_EQ(w.has_value(), w_kept.has_value());
          if (w) EXPECT_EQ(*w, *w_kept);
        }
      }
    };
    // Has to run before the change below: it fills the memos, so that stale entries would show up
    // in the second call.
    same("before");
    // A change to the tree a memo is over: the answers are the new tree's.
    for (int i = 0; i < 3; ++i) {
      const Uuid id = folders[2 + rng() % (folders.size() - 2)];
      const Uuid to = folders[rng() % folders.size()];
      const m::SignedMeta* now = scratch.maybe_find(id);
      if (!now || !scratch.maybe_find(to) || id == to) continue;
      m::Meta meta = tree::meta_of(*now);
      f.move(id, to)(meta);
      // One of the changes also drops the grants, so an answer can change by more than the new
      // parent.
      if (i == 1) m::meta_user_access_keys(meta).clear();
      ASSERT_TRUE(scratch.staged_insert(*m::sign_file_metadata_with_account(meta, f.bob.account)));
    }
    same("after");
  }
}

TEST(SyncMergeRemap, ParentsComeFirstAndFilesOutsideTheSetAreWalkedThrough) {
  MergeFixture f;
  auto a = f.local_add(f.me.root, "A", m::file_type::Folder{});
  auto b = f.local_add(a, "B", m::file_type::Folder{});
  auto c = f.local_add(b, "C", m::file_type::Document{});
  auto u = f.local_add(f.me.root, "U", m::file_type::Document{});
  auto local = f.view();
  EXPECT_EQ(topological_order(local, {c, b, a}), (std::vector<Uuid>{a, b, c}));
  // b is not in the set, yet c must still come after a, which is found by walking through b.
  EXPECT_EQ(topological_order(local, {c, a}), (std::vector<Uuid>{a, c}));
  EXPECT_EQ(topological_order(local, {u, c}), (std::vector<Uuid>{u, c}));
  EXPECT_TRUE(topological_order(local, {}).empty());
}

TEST(SyncMergeRemap, AnAttachmentsFolderIsMadeBesideItsDocument) {
  MergeFixture f;
  auto x = f.folder(f.me.root, "x");
  auto y = f.folder(f.me.root, "y");
  auto doc = f.doc(y, "plan.md");
  auto att = f.local_add(x, "plan-attachments", m::file_type::Folder{}, doc);
  auto local = f.view();
  auto remote = remote_view(f);
  const m::Meta& meta = tree::meta_of(*local.maybe_find(att));
  // The document lies in y, so its attachments folder goes there although its local parent is x.
  EXPECT_EQ(creation_parent(remote, meta, {}), y);
  auto other = f.folder(f.me.root, "other");
  tree::IdMap<Uuid> targets{{x, other}};
  const m::Meta& plain = tree::meta_of(*local.maybe_find(f.local_add(x, "n", m::file_type::Folder{})));
  // A plain folder follows its parent through the map, from x to other.
  EXPECT_EQ(creation_parent(remote, plain, targets), other);
  auto missing = topological_order_error<int>(fail(KsErrTag::FileParentNonexistent), att);
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().kind().unexpected_text(),
            "sync failed to find a topological order for file creation " + att.to_string());
}

}  // namespace
}  // namespace ks::sync
