/*
 * Checks that filtering ids through a caching tree drops an attachments folder with all its
 * content and keeps the rest. Each test builds a small tree, takes a view of it and passes ids to
 * the filter, in list or set form. An id the tree lacks is an error, while a missing parent only
 * ends the upward walk.
 */
#include "ks/tree/attachments_filter.h"

#include <gtest/gtest.h>

#include "ks/tree/tree_test_fixture.h"

namespace ks::tree {
namespace {

using tree::testing::TreeFixture;

struct AttachmentsTree {
  TreeFixture fx;
  base::Uuid root, doc, folder, inner, deep, plain, other;
  AttachmentsTree() {
    auto& alice = fx.user("alice");
    root = alice.root;
    plain = fx.add(root, "plain", model::file_type::Folder{});
    doc = fx.add(plain, "x.md", model::file_type::Document{});
    // The last argument ties this folder to `doc`; `inner` and `deep` have no such tie and are
    // dropped only through their parents.
    folder = fx.add(plain, "x-attachments", model::file_type::Folder{}, nullptr, false, doc);
    inner = fx.add(folder, "inner", model::file_type::Folder{});
    deep = fx.add(inner, "pic.png", model::file_type::Document{});
    other = fx.add(plain, "y.md", model::file_type::Document{});
  }
};

TEST(ExcludeAttachments, DropsTheFolderAndEverythingBelowItKeepingListOrder) {
  AttachmentsTree t;
  auto view = t.fx.local_view();
  // The ids are out of tree order, so a result rebuilt by walking down the tree would fail the
  // list comparison.
  const std::vector<base::Uuid> ids{t.deep, t.root, t.folder, t.doc, t.inner, t.plain, t.other};
  auto kept = exclude_attachments(view, ids);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<base::Uuid>{t.root, t.doc, t.plain, t.other}));

  auto kept_set = exclude_attachments(view, IdSet(ids.begin(), ids.end()));
  ASSERT_TRUE(kept_set);
  EXPECT_EQ(*kept_set, (IdSet{t.root, t.doc, t.plain, t.other}));
}

TEST(ExcludeAttachments, UnknownIdFailsTheWholeCall) {
  AttachmentsTree t;
  auto view = t.fx.local_view();
  // The known id comes first, so a partial list holding `doc` would be wrong here.
  auto r = exclude_attachments(view, std::vector<base::Uuid>{t.doc, base::Uuid::new_v4()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KsErrKind::FileNonexistent);
}

TEST(ExcludeAttachments, AParentOutsideTheTreeEndsTheWalkAsNotInside) {
  TreeFixture fx;
  auto& alice = fx.user("alice");
  auto& bob = fx.user("bob");
  auto shared = fx.add(alice.root, "shared", model::file_type::Folder{});
  auto below = fx.add(shared, "n.md", model::file_type::Document{});
  fx.share(shared, alice, bob, model::UserAccessMode::Read);
  // Bob's view holds the shared folder and its content but not Alice's root.
  (void)fx.base.remove(alice.root);
  auto view = fx.local_view();
  // `below` climbs through `shared`, whose parent is now absent, and both must be kept.
  auto kept = exclude_attachments(view, std::vector<base::Uuid>{below, shared});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u);
}

}  // namespace
}  // namespace ks::tree
