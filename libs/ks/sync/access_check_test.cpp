#include "ks/sync/access_check.h"

#include <gtest/gtest.h>

#include "ks/sync/merge_test_support.h"
#include "ks/sync/remap.h"

namespace ks::sync {
namespace {

using namespace ks::sync::testing;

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
  auto mode = rebased_access_mode(local, remote, f.me.pk, doc);
  ASSERT_TRUE(mode);
  EXPECT_FALSE(mode->has_value());
  // The turned-down key is still a key: the account is not without access to the folder.
  auto none = has_no_access(local, remote, f.me.pk, team);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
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
  auto plain = tree::access_mode(local, f.me.pk, doc);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, UserAccessMode::Read);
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
  auto ok = may_write_into(local, remote, f.me.pk, inside);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  auto nowhere = may_write_into(local, remote, f.me.pk, Uuid::new_v4());
  ASSERT_TRUE(nowhere);
  EXPECT_FALSE(*nowhere);
}

// Parent cycles in what a server sent end every walk.
TEST(SyncMergeAccess, ACycleOfParentsEndsTheWalks) {
  MergeFixture f;
  auto a = f.folder(f.me.root, "a");
  auto b = f.folder(a, "b");
  f.remote_edit(a, f.move(a, b), &f.me);
  f.local(b, f.rename(b, "c"));
  auto local = f.view();
  auto remote = remote_view(f);
  auto made = f.local_add(b, "x", m::file_type::Folder{});
  auto local2 = f.view();
  auto w = may_write_into(local2, remote, f.me.pk, made);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  EXPECT_EQ(topological_order(remote, {a, b}).size(), 2u);
  (void)local;
}

TEST(SyncMergeRemap, ParentsComeFirstAndFilesOutsideTheSetAreWalkedThrough) {
  MergeFixture f;
  auto a = f.local_add(f.me.root, "A", m::file_type::Folder{});
  auto b = f.local_add(a, "B", m::file_type::Folder{});
  auto c = f.local_add(b, "C", m::file_type::Document{});
  auto u = f.local_add(f.me.root, "U", m::file_type::Document{});
  auto local = f.view();
  EXPECT_EQ(topological_order(local, {c, b, a}), (std::vector<Uuid>{a, b, c}));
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
  EXPECT_EQ(creation_parent(remote, meta, {}), y);
  auto other = f.folder(f.me.root, "other");
  tree::IdMap<Uuid> targets{{x, other}};
  const m::Meta& plain = tree::meta_of(*local.maybe_find(f.local_add(x, "n", m::file_type::Folder{})));
  EXPECT_EQ(creation_parent(remote, plain, targets), other);
  auto missing = topological_order_error<int>(fail(KsErrTag::FileParentNonexistent), att);
  ASSERT_FALSE(missing);
  EXPECT_EQ(*missing.error().kind().unexpected_text(),
            "sync failed to find a topological order for file creation " + att.to_string());
}

}  // namespace
}  // namespace ks::sync
