// File records, paths, path lookup and the share and usage queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ks/model/err_test_support.h"
#include "ks/tree/edits.h"
#include "ks/tree/file.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_test_fixture.h"
#include "ks/tree/tree_usage.h"

namespace ks::tree {
namespace {

using ks::test_support::tag_of;

using tree::testing::TreeFixture;
using Folder = model::file_type::Folder;
using Document = model::file_type::Document;
using Usernames = tallydb::LookupTable<model::PublicKey, std::string>;

struct Files : ::testing::Test {
  TreeFixture fx;
  tree::testing::FixtureUser& alice = fx.user("alice");
  tree::testing::FixtureUser& bob = fx.user("bob");
  Usernames names;
  void SetUp() override { (void)names.insert(bob.pk, "bob"); }
};

TEST_F(Files, RecordsShowLinkedFilesWhereTheLinkIs) {
  auto shared = fx.add(alice.root, "team", Folder{});
  auto inside = fx.add(shared, "plan.md", Document{});
  fx.change(inside, [](model::Meta& m) { meta_doc_size(m) = 40; });
  fx.share(shared, alice, bob, model::UserAccessMode::Write);
  auto link = fx.add(bob.root, "Shared", model::file_type::Link{shared});
  // Bob's tree: his root, his link, the share.
  CachingTree bobs(
      MetaList({*fx.meta(bob.root), *fx.meta(link), *fx.meta(shared), *fx.meta(inside)}));

  auto f = to_file(bobs, bob.keys(), shared, names);
  ASSERT_TRUE(f) << base::debug_string(f.error());
  EXPECT_EQ(f->name, "Shared");
  EXPECT_EQ(f->parent, bob.root);
  EXPECT_EQ(f->file_type, model::FileType{Folder{}});
  EXPECT_EQ(f->owner, "<unknown>");  // alice is not in the table
  EXPECT_EQ(f->size_bytes, 1000u);
  ASSERT_EQ(f->shares.size(), 1u);
  EXPECT_EQ(f->shares[0], (Share{ShareMode::Write, "<unknown>", "bob"}));

  auto doc = to_file(bobs, bob.keys(), inside, names);
  EXPECT_EQ(doc->size_bytes, 1040u);
  EXPECT_EQ(doc->name, "plan.md");
  EXPECT_EQ(*path_of(bobs, inside, bob.keys()), "/Shared/plan.md");
  EXPECT_EQ(*path_of(bobs, shared, bob.keys()), "/Shared/");
  EXPECT_EQ(*path_of(bobs, link, bob.keys()), "/Shared/");
  EXPECT_EQ(*path_of(bobs, bob.root, bob.keys()), "/");
  EXPECT_EQ(*find_by_path(bobs, "/Shared/plan.md", bob.root, bob.keys()), inside);
  EXPECT_EQ(*find_by_path(bobs, "Shared", bob.root, bob.keys()),
            shared);  // a link gives its target
  EXPECT_EQ(*find_by_path(bobs, "//", bob.root, bob.keys()), bob.root);
  EXPECT_EQ(*find_by_path(bobs, "", bob.root, bob.keys()), bob.root);

  // Listing hides the link and shows its target.
  auto all = to_files(bobs, bob.keys(), bobs.tree_ids(), names, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  auto paths = list_paths_tree(bobs, std::nullopt, bob.keys());
  EXPECT_EQ(paths->size(), 3u);
  auto docs_only = list_paths_tree(bobs, PathFilter::DocumentsOnly, bob.keys());
  ASSERT_EQ(docs_only->size(), 1u);
  EXPECT_EQ((*docs_only)[0].second, "/Shared/plan.md");
}

// Bob holds alice's folder through one link and two of its documents through links of their own
// in his root, one named as the folder's third document is: the listing shows each linked
// document at its link only, and a path names what the listing shows at it.
TEST_F(Files, APathNamesWhatTheListingShowsThereNotADocumentLinkedElsewhere) {
  auto shared = fx.add(alice.root, "team", Folder{});
  auto plan = fx.add(shared, "plan.md", Document{});
  auto notes = fx.add(shared, "notes.md", Document{});
  auto todo = fx.add(shared, "todo.md", Document{});
  fx.share(shared, alice, bob, model::UserAccessMode::Write);
  fx.share(plan, alice, bob, model::UserAccessMode::Write);
  fx.share(todo, alice, bob, model::UserAccessMode::Write);
  auto to_team = fx.add(bob.root, "Shared", model::file_type::Link{shared});
  auto to_plan = fx.add(bob.root, "notes.md", model::file_type::Link{plan});
  auto to_todo = fx.add(bob.root, "later.md", model::file_type::Link{todo});
  CachingTree bobs(MetaList({*fx.meta(bob.root), *fx.meta(to_team), *fx.meta(to_plan),
                             *fx.meta(to_todo), *fx.meta(shared), *fx.meta(plan),
                             *fx.meta(notes), *fx.meta(todo)}));

  auto paths = list_paths_tree(bobs, std::nullopt, bob.keys());
  ASSERT_TRUE(paths) << base::debug_string(paths.error());
  std::vector<std::pair<base::Uuid, std::string>> expected{
      {bob.root, "/"}, {shared, "/Shared/"}, {plan, "/notes.md"}, {notes, "/Shared/notes.md"},
      {todo, "/later.md"}};
  auto listed = *paths;
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  for (const auto& [id, path] : *paths) {
    auto found = find_by_path(bobs, path, bob.root, bob.keys());
    ASSERT_TRUE(found) << path << ": " << base::debug_string(found.error());
    EXPECT_EQ(*found, id) << path;
  }
  auto elsewhere = find_by_path(bobs, "/Shared/later.md", bob.root, bob.keys());
  ASSERT_FALSE(elsewhere) << "names " << elsewhere->to_string();
  EXPECT_EQ(tag_of(elsewhere.error()), KsErrTag::FileNonexistent);
}

TEST_F(Files, SharesListedAndSkipped) {
  auto doc = fx.add(alice.root, "d.md", Document{});
  fx.share(doc, alice, bob, model::UserAccessMode::Read);
  fx.share(doc, alice, alice, model::UserAccessMode::Write);  // to oneself: skipped
  fx.share(doc, bob, alice, model::UserAccessMode::Write);    // for the owner: skipped
  fx.change(doc, [&](model::Meta& m) {
    auto g = meta_user_access_keys(m).front();
    g.deleted = true;
    meta_user_access_keys(m).push_back(g);  // deleted: skipped
    g.deleted = false;
    g.mode = model::UserAccessMode::Owner;
    meta_user_access_keys(m).push_back(g);  // Owner: skipped
  });
  auto view = fx.local_view();
  auto f = to_file(view, alice.keys(), doc, names);
  ASSERT_EQ(f->shares.size(), 1u);
  EXPECT_EQ(f->shares[0], (Share{ShareMode::Read, "alice", "bob"}));  // the account's own name
  EXPECT_EQ(f->last_modified_by, "<unknown>");

  tree::testing::TestKeychain nobody(std::nullopt);
  EXPECT_EQ(tag_of(to_file(view, nobody, doc, names).error()), KsErrTag::AccountNonexistent);
}

TEST_F(Files, PendingSharesPathsAndLeaves) {
  auto shared = fx.add(alice.root, "team", Folder{});
  auto inside = fx.add(shared, "x.md", Document{});
  fx.share(shared, alice, bob, model::UserAccessMode::Read);
  auto bobs_files = [&](std::vector<base::Uuid> extra) {
    std::vector<model::SignedMeta> v{*fx.meta(bob.root), *fx.meta(shared), *fx.meta(inside)};
    for (auto& e : extra) v.push_back(*fx.meta(e));
    return CachingTree(MetaList(std::move(v)));
  };
  auto pending = bobs_files({});
  EXPECT_EQ(tag_of(path_of(pending, inside, bob.keys()).error()), KsErrTag::FileParentNonexistent);
  EXPECT_TRUE(*is_hidden_in_listing(pending, inside));
  EXPECT_EQ(list_paths_tree(pending, std::nullopt, bob.keys())->size(), 1u);  // the root only
  EXPECT_EQ(*get_pending_shares_tree(pending, bob.keys()), std::vector{shared});

  auto link = fx.add(bob.root, "team", model::file_type::Link{shared});
  auto accepted = bobs_files({link});
  EXPECT_TRUE(get_pending_shares_tree(accepted, bob.keys())->empty());
  fx.change(link, [](model::Meta& m) { meta_is_deleted(m) = true; });
  auto dropped = bobs_files({link});
  EXPECT_EQ(*get_pending_shares_tree(dropped, bob.keys()), std::vector{shared});
  // Alice's own files are never pending for her.
  auto view = fx.local_view();
  EXPECT_TRUE(get_pending_shares_tree(view, alice.keys())->empty());

  // Leaves: a folder whose only child is deleted is no leaf; a tree of one root has none.
  auto gone = fx.add(alice.root, "gone", Document{});
  fx.change(gone, [](model::Meta& m) { meta_is_deleted(m) = true; });
  auto v2 = fx.local_view();
  auto leaves = list_paths_tree(v2, PathFilter::LeafNodesOnly, alice.keys());
  ASSERT_EQ(leaves->size(), 1u);
  EXPECT_EQ((*leaves)[0].second, "/team/x.md");
  CachingTree lone(MetaList({*fx.meta(bob.root)}));
  EXPECT_TRUE(list_paths_tree(lone, PathFilter::LeafNodesOnly, bob.keys())->empty());
  EXPECT_EQ(tag_of(find_by_path(v2, "/gone", alice.root, alice.keys()).error()),
            KsErrTag::FileNonexistent);
  EXPECT_EQ(tag_of(find_by_path(v2, "/team/x.md/y", alice.root, alice.keys()).error()),
            KsErrTag::FileNonexistent);
}

TEST_F(Files, UsageCountsLiveOwnedFiles) {
  {
    CachingTree only_root(MetaList({*fx.meta(alice.root)}));
    auto sizes = owned_file_sizes(only_root, alice.pk);
    EXPECT_EQ(*sizes, (IdMap<std::uint64_t>{{alice.root, 1000}}));
  }
  auto doc = fx.add(alice.root, "d.md", Document{});
  fx.change(doc, [](model::Meta& m) { meta_doc_size(m) = 5; });
  auto empty = fx.add(alice.root, "e.md", Document{});
  auto gone = fx.add(alice.root, "g.md", Document{});
  fx.change(
      gone, [](model::Meta& m) { meta_is_deleted(m) = true; }, nullptr, /*in_local=*/true);
  auto local = fx.local_view();
  auto synced = fx.base_view();
  auto l = owned_file_sizes(local, alice.pk);
  auto s = owned_file_sizes(synced, alice.pk);
  EXPECT_EQ(l->at(doc), 1005u);
  EXPECT_EQ(l->at(empty), 1000u);
  EXPECT_FALSE(l->contains(gone));
  EXPECT_TRUE(s->contains(gone));
  EXPECT_FALSE(l->contains(bob.root));
}

TEST(FileRecords, DescendantsIndex) {
  auto id = [](std::uint8_t n) {
    base::Uuid u;
    u.bytes[0] = n;
    return u;
  };
  auto rec = [&](std::uint8_t n, std::uint8_t p) {
    File f;
    f.id = id(n);
    f.parent = id(p);
    return f;
  };
  // 9 is not in the list: it gets everything below it and the walk stops there.
  auto index = descendants_index({rec(1, 9), rec(2, 1), rec(3, 2), rec(5, 5)});
  EXPECT_EQ(index.at(id(9)), (std::vector{id(1), id(2), id(3)}));
  EXPECT_EQ(index.at(id(1)), (std::vector{id(2), id(3)}));
  EXPECT_FALSE(index.contains(id(5)));  // the root adds nothing
  // A cycle in the records ends.
  auto cyc = descendants_index({rec(1, 2), rec(2, 1)});
  EXPECT_EQ(cyc.size(), 2u);
}

// One caching tree answers a whole listing: the folders' paths it keeps must be those a walk
// from each file alone gives, in any order of asking, and must go with the caches on a change.
TEST_F(Files, PathsOfAWholeListingFromOneTreeAreThoseOfOneWalkEach) {
  std::mt19937 rng(18);
  std::vector<base::Uuid> folders{alice.root};
  std::vector<base::Uuid> all;
  IdMap<base::Uuid> parent_of;
  IdMap<std::string> name_of;
  IdMap<bool> is_folder;
  for (int i = 0; i < 150; ++i) {
    auto parent = folders[rng() % folders.size()];
    const bool folder = rng() % 3 != 0;
    auto id = fx.add(parent, "n" + std::to_string(i),
                     folder ? model::FileType{Folder{}} : model::FileType{Document{}});
    if (folder) folders.push_back(id);
    all.push_back(id);
    parent_of[id] = parent;
    name_of[id] = "n" + std::to_string(i);
    is_folder[id] = folder;
  }
  auto expected = [&](base::Uuid id) {
    std::string p = is_folder[id] ? "/" : "";
    for (; id != alice.root; id = parent_of[id]) p = "/" + name_of[id] + p;
    return p;
  };
  auto v = fx.local_view();
  for (int round = 0; round < 2; ++round) {
    std::shuffle(all.begin(), all.end(), rng);
    for (const auto& id : all) {
      auto p = path_of(v, id, alice.keys());
      ASSERT_TRUE(p) << base::debug_string(p.error());
      EXPECT_EQ(*p, expected(id));
    }
    // A folder high in the tree renamed through the same tree: every path below it follows.
    const base::Uuid renamed = folders[1];
    ASSERT_TRUE(stage_rename(v, renamed, "moved on", alice.keys(), CommitWithoutValidation{}));
    name_of[renamed] = "moved on";
  }
  EXPECT_EQ(*path_of(v, alice.root, alice.keys()), "/");
}

}  // namespace
}  // namespace ks::tree
