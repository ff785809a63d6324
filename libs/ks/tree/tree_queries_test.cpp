// Key resolution, names, deletion, ancestry, children, links and access over trees of two users.
#include <gtest/gtest.h>

#include "ks/model/err_test_support.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/tree_test_fixture.h"

namespace ks::tree {
namespace {

using ks::test_support::tag_of;

using tree::testing::TreeFixture;
using Folder = model::file_type::Folder;
using Document = model::file_type::Document;


struct TwoUsers : ::testing::Test {
  TreeFixture fx;
  tree::testing::FixtureUser& alice = fx.user("alice");
  tree::testing::FixtureUser& bob = fx.user("bob");
};

TEST_F(TwoUsers, KeysResolveThroughParentsGrantsAndAttachments) {
  auto docs = fx.add(alice.root, "docs", Folder{});
  auto note = fx.add(docs, "note.md", Document{});
  auto view = fx.local_view();

  auto key = decrypt_key(view, note, alice.keys());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, fx.keys.at(note));
  EXPECT_TRUE(alice.keys().holds(docs) && alice.keys().holds(alice.root));
  // Cached: one lookup, no store, even without the ancestors in the tree.
  int stores = alice.keys().stores;
  MetaList only_note({*fx.meta(note)});
  EXPECT_EQ(*decrypt_key(only_note, note, alice.keys()), fx.keys.at(note));
  EXPECT_EQ(alice.keys().stores, stores);

  // Bob reaches a shared folder's contents through the folder's grant; the folder's parent is
  // not in his tree. A grant marked deleted still opens the key.
  fx.share(docs, alice, bob, model::UserAccessMode::Read);
  fx.change(
      docs, [](model::Meta& m) { meta_user_access_keys(m).back().deleted = true; }, &alice);
  MetaList bobs({*fx.meta(docs), *fx.meta(note)});
  EXPECT_EQ(*decrypt_key(bobs, note, bob.keys()), fx.keys.at(note));

  // An attachments folder whose parent is absent opens through its document.
  auto att = fx.add(docs, "note-attachments", Folder{}, nullptr, false, note);
  auto inside = fx.add(att, "pic.png", Document{});
  bob.keys().forget_keys();
  fx.share(note, alice, bob, model::UserAccessMode::Write);
  MetaList doc_share({*fx.meta(note), *fx.meta(att), *fx.meta(inside)});
  EXPECT_EQ(*decrypt_key(doc_share, inside, bob.keys()), fx.keys.at(inside));

  // Nothing above and no attachment: FileParentNonexistent, nothing cached.
  bob.keys().forget_keys();
  MetaList orphan({*fx.meta(inside)});
  auto r = decrypt_key(orphan, inside, bob.keys());
  ASSERT_FALSE(r);
  EXPECT_EQ(tag_of(r.error()), KsErrTag::FileParentNonexistent);
  EXPECT_FALSE(bob.keys().holds(inside));
  EXPECT_EQ(tag_of(decrypt_key(orphan, att, bob.keys()).error()), KsErrTag::FileNonexistent);

  // Alice's root does not open for Bob: the walk meets the root again and stops.
  auto mine = decrypt_key(fx.local_view(), note, bob.keys());
  EXPECT_TRUE(mine);  // through the note's own grant
  auto other = decrypt_key(fx.local_view(), alice.root, bob.keys());
  ASSERT_FALSE(other);
  EXPECT_EQ(tag_of(other.error()), KsErrTag::FileParentNonexistent);
}

TEST_F(TwoUsers, KeyWalkFailsOnWrongKeysAndCycles) {
  auto a = fx.add(alice.root, "a", Folder{});
  auto b = fx.add(a, "b", Folder{});
  auto c = fx.add(b, "c", Document{});
  fx.change(b, [&](model::Meta& m) {
    meta_folder_access_key(m) = *model::aes_encrypt(model::new_aes_key(), fx.keys.at(b));
  });
  auto r = decrypt_key(fx.local_view(), c, alice.keys());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KsErrKind::crypto(CryptoError::Decryption));
  EXPECT_TRUE(alice.keys().holds(a));
  EXPECT_FALSE(alice.keys().holds(b));

  // a -> x -> y -> x: no key source; the walk ends.
  auto x = fx.add(alice.root, "x", Folder{});
  auto y = fx.add(x, "y", Folder{});
  fx.change(x, [&](model::Meta& m) { meta_parent(m) = y; });
  alice.keys().forget_keys();
  auto cyc = decrypt_key(fx.local_view(), y, alice.keys());
  ASSERT_FALSE(cyc);
  EXPECT_EQ(tag_of(cyc.error()), KsErrTag::FileParentNonexistent);

  tree::testing::TestKeychain nobody(std::nullopt);
  EXPECT_EQ(tag_of(decrypt_key(fx.local_view(), a, nobody).error()), KsErrTag::AccountNonexistent);
}

TEST_F(TwoUsers, NamesAreCachedUntilTheTreeChanges) {
  auto doc = fx.add(alice.root, "plan.md", Document{});
  auto view = fx.local_view();
  EXPECT_EQ(*file_name(view, doc, alice.keys()), "plan.md");
  int lookups = alice.keys().lookups;
  EXPECT_EQ(*file_name(view, doc, alice.keys()), "plan.md");
  EXPECT_EQ(alice.keys().lookups, lookups);  // no key resolution the second time

  // A rename staged through the caching tree is seen at once.
  model::Meta m = meta_of(*fx.meta(doc));
  meta_name(m) = *model::encrypt_file_name("other.md", fx.keys.at(doc), fx.keys.at(alice.root));
  ASSERT_TRUE(view.staged_insert(*model::sign_file_metadata_with_account(m, alice.account)));
  EXPECT_EQ(*file_name(view, doc, alice.keys()), "other.md");

  // A name whose HMAC does not match is returned as it is; a failed decryption is not cached.
  auto odd = fx.add(alice.root, "odd", Document{});
  fx.change(odd, [](model::Meta& m2) { meta_name(m2).hmac.fill(0); });
  auto v2 = fx.local_view();
  EXPECT_EQ(*file_name(v2, odd, alice.keys()), "odd");
  auto broken = fx.add(alice.root, "broken", Document{});
  fx.change(broken, [&](model::Meta& m2) {
    meta_name(m2) =
        *model::encrypt_file_name("broken", model::new_aes_key(), fx.keys.at(alice.root));
  });
  auto v3 = fx.local_view();
  EXPECT_EQ(file_name(v3, broken, alice.keys()).error().kind(),
            KsErrKind::crypto(CryptoError::Decryption));
  EXPECT_FALSE(v3.caches().names.contains(broken));
  EXPECT_EQ(tag_of(file_name(v3, base::Uuid::new_v4(), alice.keys()).error()),
            KsErrTag::FileNonexistent);
}

TEST_F(TwoUsers, DeletionIsInherited) {
  auto a = fx.add(alice.root, "a", Folder{});
  auto b = fx.add(a, "b", Folder{});
  auto doc = fx.add(b, "d.md", Document{});
  auto att = fx.add(b, "d-attachments", Folder{}, nullptr, false, doc);
  auto pic = fx.add(att, "pic", Document{});
  auto lone = fx.add(alice.root, "lone", Document{});
  {
    auto view = fx.local_view();
    EXPECT_FALSE(*is_deleted(view, pic));
  }
  fx.change(alice.root, [](model::Meta& m) { meta_is_deleted(m) = true; });
  fx.change(doc, [](model::Meta& m) { meta_is_deleted(m) = true; });
  auto view = fx.local_view();
  EXPECT_FALSE(*is_deleted(view, alice.root));  // the root never is
  EXPECT_FALSE(*is_deleted(view, b));
  EXPECT_TRUE(*is_deleted(view, att));  // its document's own flag
  EXPECT_TRUE(*is_deleted(view, pic));
  EXPECT_TRUE(view.caches().deleted.at(att));
  EXPECT_EQ(tag_of(is_deleted(view, base::Uuid::new_v4()).error()), KsErrTag::FileNonexistent);

  // A deleted share root is deleted for a recipient who does not hold its parent; a plain
  // file there is not.
  fx.change(lone, [](model::Meta& m) { meta_is_deleted(m) = true; });
  CachingTree shared(MetaList({*fx.meta(lone), *fx.meta(b)}));
  EXPECT_TRUE(*is_deleted(shared, lone));
  EXPECT_FALSE(*is_deleted(shared, b));

  // A deleted attachments folder does not delete its document.
  fx.change(doc, [](model::Meta& m) { meta_is_deleted(m) = false; });
  fx.change(att, [](model::Meta& m) { meta_is_deleted(m) = true; });
  auto v2 = fx.local_view();
  EXPECT_FALSE(*is_deleted(v2, doc));
  EXPECT_TRUE(*is_deleted(v2, pic));
}

TEST_F(TwoUsers, CyclesEndEveryWalk) {
  auto x = fx.add(alice.root, "x", Folder{});
  auto y = fx.add(x, "y", Folder{});
  fx.change(x, [&](model::Meta& m) { meta_parent(m) = y; });
  auto view = fx.local_view();
  EXPECT_FALSE(*is_deleted(view, x));
  EXPECT_FALSE(view.caches().deleted.at(y));
  EXPECT_FALSE(*in_attachments_folder(view, x));
  auto up = ancestors(view, x);
  EXPECT_TRUE(up->contains(x) && up->contains(y));
  EXPECT_EQ(ancestors_inclusive(view, y)->size(), 2u);
  EXPECT_TRUE(descendants(view, x)->contains(y));
  EXPECT_FALSE(descendants(view, x)->contains(x));
  EXPECT_TRUE(*in_pending_share(view, x));  // the loop never reaches the root: not placed
  EXPECT_TRUE(access_mode(view, alice.pk, x));
}

TEST_F(TwoUsers, AncestryAndAttachmentsMembership) {
  auto a = fx.add(alice.root, "a", Folder{});
  auto doc = fx.add(a, "d.md", Document{});
  auto att = fx.add(a, "d-attachments", Folder{}, nullptr, false, doc);
  auto pic = fx.add(att, "pic", Document{});
  auto view = fx.local_view();
  EXPECT_TRUE(ancestors(view, alice.root)->empty());
  EXPECT_EQ(*ancestors(view, pic), (IdSet{att, a, alice.root}));
  EXPECT_TRUE(*in_attachments_folder(view, att));
  EXPECT_TRUE(*in_attachments_folder(view, pic));
  EXPECT_FALSE(*in_attachments_folder(view, doc));
  EXPECT_FALSE(*in_attachments_folder(view, alice.root));
  // Without its parent, an attachments folder still reaches its document's chain.
  CachingTree partial(MetaList({*fx.meta(att), *fx.meta(doc)}));
  EXPECT_TRUE(ancestors(partial, att)->empty());
  EXPECT_EQ(*ancestors_inclusive(partial, att), (IdSet{att, doc}));
}

TEST_F(TwoUsers, ChildrenLinksAndDescendants) {
  auto a = fx.add(alice.root, "a", Folder{});
  auto gone = fx.add(a, "gone", Document{});
  fx.change(gone, [](model::Meta& m) { meta_is_deleted(m) = true; });
  auto elsewhere = fx.add(alice.root, "elsewhere", Folder{});
  auto deep = fx.add(elsewhere, "deep", Document{});
  auto live = fx.add(a, "live", model::file_type::Link{elsewhere});
  auto dead = fx.add(a, "dead", model::file_type::Link{deep});
  fx.change(dead, [](model::Meta& m) { meta_is_deleted(m) = true; });
  auto back = fx.add(elsewhere, "back", model::file_type::Link{a});  // leads back up

  auto view = fx.local_view();
  auto doc_kids = children(view, deep);
  EXPECT_TRUE(doc_kids->empty());
  EXPECT_TRUE(view.caches().children.empty());  // a document does not build the map
  auto kids = children(view, a);
  EXPECT_EQ(kids->size(), 3u);  // deleted child and both links
  auto root_kids = children(view, alice.root);
  EXPECT_EQ(std::count(root_kids->begin(), root_kids->end(), alice.root), 0);

  EXPECT_EQ(*visible_children(view, a), (IdSet{gone, elsewhere}));
  EXPECT_EQ(*descendants(view, a), (IdSet{gone, live, dead}));
  EXPECT_EQ(*visible_descendants(view, a), (IdSet{gone, elsewhere, deep}));  // `back` -> a ends

  EXPECT_EQ(*linked_by(view, elsewhere), live);
  EXPECT_FALSE(*linked_by(view, deep));  // its link is deleted
  EXPECT_EQ(*linked_by(view, a), back);
  // A link inside a deleted folder does not count; of two live links the later one wins.
  fx.change(elsewhere, [](model::Meta& m) { meta_is_deleted(m) = true; });
  auto second = fx.add(alice.root, "second", model::file_type::Link{elsewhere}, nullptr, true);
  auto v2 = fx.local_view();
  EXPECT_FALSE(*linked_by(v2, a));
  EXPECT_EQ(*linked_by(v2, elsewhere), second);  // the local-only link lists after the base
}

// A document has no children, however the question is answered: before the map of every folder's
// children is built, and after, when a file written without validation names the document as
// its parent (a tree's terms answer the same).
TEST_F(TwoUsers, ADocumentHasNoChildrenBeforeOrAfterTheWholeMap) {
  auto a = fx.add(alice.root, "a", Folder{});
  auto doc = fx.add(a, "doc", Document{});
  auto stray = fx.add(a, "stray", Folder{});
  fx.change(stray, [&](model::Meta& m) { meta_parent(m) = doc; }, nullptr, true);
  for (const bool map_first : {false, true}) {
    SCOPED_TRACE(map_first ? "after the map" : "before the map");
    auto view = fx.local_view();
    if (map_first) {
      // Past the questions the terms answer, a folder's children come from the whole map.
      view.caches().term_questions = TreeCaches::kMaxTermQuestions;
      ASSERT_TRUE(children(view, a));
      ASSERT_TRUE(view.caches().children_whole);
    }
    auto kids = children(view, doc);
    ASSERT_TRUE(kids);
    EXPECT_TRUE(kids->empty());
    EXPECT_EQ(*descendants(view, a), (IdSet{doc}));
  }
}

TEST_F(TwoUsers, AttachmentsFolderLookup) {
  auto doc = fx.add(alice.root, "d.md", Document{});
  auto att = fx.add(alice.root, "d-attachments", Folder{}, nullptr, false, doc);
  {
    auto view = fx.local_view();
    EXPECT_EQ(*find_attachments_folder(view, doc), att);
    EXPECT_FALSE(*find_attachments_folder(view, att));
  }
  fx.change(doc, [](model::Meta& m) { meta_is_deleted(m) = true; });
  auto view = fx.local_view();
  EXPECT_FALSE(*find_attachments_folder(view, doc));
}

TEST_F(TwoUsers, AccessModesAndPendingShares) {
  auto shared = fx.add(alice.root, "shared", Folder{});
  auto sub = fx.add(shared, "sub", Folder{});
  auto in_sub = fx.add(sub, "in-sub.md", Document{});
  auto beside = fx.add(shared, "beside.md", Document{});
  fx.share(shared, alice, bob, model::UserAccessMode::Read);
  fx.share(sub, alice, bob, model::UserAccessMode::Write);
  auto view = fx.local_view();
  EXPECT_EQ(*access_mode(view, bob.pk, in_sub), model::UserAccessMode::Write);
  EXPECT_EQ(*access_mode(view, bob.pk, beside), model::UserAccessMode::Read);
  EXPECT_EQ(*find_owned(view, alice.pk, beside),
            model::UserAccessMode::Write);  // the root's own grant
  EXPECT_FALSE(*access_mode(view, bob.pk, alice.root));
  EXPECT_EQ(tag_of(access_mode(view, bob.pk, base::Uuid::new_v4()).error()),
            KsErrTag::FileNonexistent);

  // Revoked grants count for nothing; of two grants on one file the first decides.
  fx.change(sub, [](model::Meta& m) { meta_user_access_keys(m).back().deleted = true; });
  fx.share(beside, alice, bob, model::UserAccessMode::Read);
  fx.share(beside, alice, bob, model::UserAccessMode::Owner);
  auto v2 = fx.local_view();
  EXPECT_EQ(*access_mode(v2, bob.pk, in_sub), model::UserAccessMode::Read);
  EXPECT_EQ(*access_mode(v2, bob.pk, beside), model::UserAccessMode::Read);

  // An attachments folder takes its document's grants.
  auto doc = fx.add(alice.root, "d.md", Document{});
  auto att = fx.add(alice.root, "d-attachments", Folder{}, nullptr, false, doc);
  fx.share(doc, alice, bob, model::UserAccessMode::Write);
  auto v3 = fx.local_view();
  EXPECT_EQ(*access_mode(v3, bob.pk, att), model::UserAccessMode::Write);

  // Bob's view: the shared folder is pending until he links it.
  MetaList bobs_files({*fx.meta(bob.root), *fx.meta(shared), *fx.meta(sub)});
  CachingTree bobs(std::move(bobs_files));
  EXPECT_TRUE(*in_pending_share(bobs, sub));
  EXPECT_FALSE(*in_pending_share(bobs, bob.root));
  auto link = fx.add(bob.root, "Shared", model::file_type::Link{shared});
  CachingTree linked(
      MetaList({*fx.meta(bob.root), *fx.meta(shared), *fx.meta(sub), *fx.meta(link)}));
  EXPECT_FALSE(*in_pending_share(linked, sub));
}

// A tree whose listing names an id it cannot find.
struct DanglingTree {
  MetaList files;
  base::Uuid ghost = base::Uuid::new_v4();
  const model::SignedMeta* maybe_find(const base::Uuid& id) const { return files.maybe_find(id); }
  std::vector<base::Uuid> tree_ids() const {
    auto ids = files.tree_ids();
    ids.push_back(ghost);
    return ids;
  }
};

TEST_F(TwoUsers, CachesAreRebuiltAfterStagingAndFailedBuildsAreNotKept) {
  auto a = fx.add(alice.root, "a", Folder{});
  auto view = fx.local_view();
  EXPECT_EQ(children(view, alice.root)->size(), 1u);
  EXPECT_FALSE(*linked_by(view, a));
  auto link_id = base::Uuid::new_v4();
  auto link = model::new_file_meta(link_id, model::new_aes_key(), alice.pk, alice.root,
                                   fx.keys.at(alice.root), "l", model::file_type::Link{a}, std::nullopt);
  ASSERT_TRUE(view.staged_insert(*model::sign_file_metadata_with_account(*link, alice.account)));
  EXPECT_FALSE(view.caches().links);
  EXPECT_EQ(children(view, alice.root)->size(), 2u);
  EXPECT_EQ(*linked_by(view, a), link_id);

  CachingTree dangling(DanglingTree{MetaList({*fx.meta(alice.root), *fx.meta(a)})});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tag_of(children(dangling, alice.root).error()), KsErrTag::FileNonexistent);
    EXPECT_TRUE(dangling.caches().children.empty());
    EXPECT_EQ(tag_of(linked_by(dangling, a).error()), KsErrTag::FileNonexistent);
    EXPECT_FALSE(dangling.caches().links);
  }
}

}  // namespace
}  // namespace ks::tree
