/*
 * Runs whole merges on a fixture and checks what the repairs leave behind. Each test builds a
 * common base, layers server edits and local edits on it, then calls merge(), which tries, repairs
 * and tries again. A repair records its decision for the next attempt, so an attempts count of 2
 * means one repair was enough.
 */
#include "ks/sync/repair.h"

#include <gtest/gtest.h>

#include <string>

#include "ks/sync/merge_test_support.h"
#include "ks/tree/tree_access.h"

namespace ks::sync {
namespace {

using namespace ks::sync::testing;

TEST(SyncMergeRepair, ACycleOfTheServersOwnMovesCannotBeResolved) {
  MergeFixture f;
  auto a = f.folder(f.me.root, "a");
  auto b = f.folder(a, "b");
  // The server alone puts a below its own child b. Neither file has a local change, so
  // revert_cycle_moves has no move to revert and gives up.
  f.remote_edit(a, f.move(a, b), &f.me);
  auto r = f.merge();
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "sync failed to resolve cycle: " + id_set_text({a, b}));
  EXPECT_EQ(id_set_text({}), "{}");
}

TEST(SyncMergeRepair, ALinkMadeOnBothSidesKeepsTheServersLink) {
  MergeFixture f;
  auto team = f.folder(f.bob.root, "team");
  f.fx.share(team, f.bob, f.me, UserAccessMode::Write);
  auto home = f.folder(f.me.root, "home");
  auto theirs = f.remote_add(f.me.root, "team", m::file_type::Link{team}, &f.me);
  // The two links lie in different folders, so their equal names do not clash; only the common
  // target breaks a rule.
  auto mine = f.local_add(home, "team", m::file_type::Link{team});
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(r->attempts, 2u);
  EXPECT_FALSE(f.deleted(theirs));
  // The dropped link was never pushed, so no record of it remains, not even a deleted one.
  EXPECT_EQ(f.fx.meta(mine), nullptr);
}

// The link made here is deleted in this device's tree (its folder's parent is deleted here), and
// alive in the merged one: the server moved the folder out of the deleted one first.
TEST(SyncMergeRepair, ALinkMadeHereInAFolderMovedOutOfOneDeletedHereKeepsTheServersLink) {
  MergeFixture f;
  auto team = f.folder(f.bob.root, "team");
  f.fx.share(team, f.bob, f.me, UserAccessMode::Write);
  auto a = f.folder(f.me.root, "a");
  auto b = f.folder(a, "b");
  f.remote_edit(b, f.move(b, f.me.root), &f.me);
  auto theirs = f.remote_add(f.me.root, "team", m::file_type::Link{team}, &f.me);
  auto mine = f.local_add(b, "team", m::file_type::Link{team});
  // With a deleted, the local tree shows no live link to team, so the repair must find mine by
  // scanning the merged tree.
  f.local(a, f.remove());
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(r->attempts, 2u);
  EXPECT_FALSE(f.deleted(theirs));
  EXPECT_EQ(f.fx.meta(mine), nullptr);
  EXPECT_TRUE(f.deleted(a));
  EXPECT_FALSE(f.deleted(b));
  EXPECT_EQ(m::meta_parent(f.now(b)), f.me.root);
}

TEST(SyncMergeRepair, ALinkInAFolderSharedHereSinceTheLastSyncWithdrawsTheShare) {
  MergeFixture f;
  auto carol = &f.fx.user("carol");
  auto team = f.folder(f.bob.root, "team");
  f.fx.share(team, f.bob, f.me, UserAccessMode::Read);
  auto mine = f.folder(f.me.root, "mine");
  f.local(mine, f.grant(mine, f.me, *carol, UserAccessMode::Read));
  // The server's record of mine has no live share, so the repair withdraws the one for carol and
  // keeps this link.
  auto link = f.remote_add(mine, "team", m::file_type::Link{team}, &f.me);
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(r->attempts, 2u);
  EXPECT_FALSE(f.deleted(link));
  EXPECT_FALSE(tree::live_grant(f.now(mine), carol->pk).has_value());
}

TEST(SyncMergeRepair, AnAttachmentsFolderFollowsItsDocumentUnderAFreeName) {
  MergeFixture f;
  auto x = f.folder(f.me.root, "x");
  auto y = f.folder(f.me.root, "y");
  auto doc = f.doc(x, "plan.md");
  auto att = f.add(x, "plan-attachments", m::file_type::Folder{}, doc);
  // Occupies the attachments folder's name in y beforehand, hence the 2 in its final name.
  f.doc(y, "plan-attachments");
  f.remote_edit(doc, f.move(doc, y), &f.me);
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(m::meta_parent(f.now(att)), y);
  EXPECT_EQ(f.name_of(att), "plan-attachments 2");
}

TEST(SyncMergeRepair, AMergeThatDoesNotSettleWithinItsBoundEndsWithTheLastFailure) {
  MergeFixture f;
  auto home = f.folder(f.me.root, "home");
  f.remote_add(home, "a.md", m::file_type::Document{}, &f.me);
  f.local_doc(home, "a.md", "mine");
  MergeOptions o;
  // The clash over a.md is repairable, but only a second attempt could apply the decision.
  o.max_attempts = 1;
  auto r = f.merge(o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(error_text(r.error()).starts_with(
      "sync failed to resolve the merge within 1 attempts: last failure: PathConflict"))
      << error_text(r.error());
  // The failed merge leaves the one pending local record in place.
  EXPECT_EQ(f.fx.local.get().size(), 1u);
}

TEST(SyncMergeRepair, AFailureWithoutRepairIsReturnedAsItIs) {
  MergeFixture f;
  auto home = f.folder(f.me.root, "home");
  // The name has 253 characters; repair has no case for this failure and hands it back unchanged.
  f.local_doc(home, std::string(250, 'n') + ".md", "long");
  auto r = f.merge();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind().tag(), KsErrTag::Validation);
  ASSERT_NE(r.error().kind().validation_failure(), nullptr);
  EXPECT_EQ(r.error().kind().validation_failure()->tag(), ValidationFailure::FileNameTooLong);
}

}  // namespace
}  // namespace ks::sync
