// Lookups, listings and staging through tables, lists, single values and nested layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree.h"

namespace ks::tree {
namespace {

using Table = tallydb::LookupTable<base::Uuid, model::SignedMeta>;

base::Uuid uid(std::uint8_t n) {
  base::Uuid u;
  u.bytes.fill(0);
  u.bytes[0] = n;
  u.bytes[15] = 0x42;
  return u;
}

model::PublicKey signer(int which) {
  static const model::PublicKey a = model::SecretKey::generate().public_key();
  static const model::PublicKey b = model::SecretKey::generate().public_key();
  return which == 0 ? a : b;
}

// Metadata whose content only matters through the fields that equality reads.
model::SignedMeta meta(std::uint8_t id, std::uint8_t parent, std::uint8_t name = 0, int by = 0) {
  model::MetaV1 m;
  m.id = uid(id);
  m.parent = uid(parent);
  m.file_type = model::file_type::Folder{};
  m.name.hmac.fill(name);
  m.owner = signer(0);
  model::SignedMeta s;
  s.timestamped_value.value = m;
  s.timestamped_value.timestamp = 1;
  s.public_key = signer(by);
  return s;
}

std::uint8_t name_of(const model::SignedMeta* m) {
  return meta_name(meta_of(*m)).hmac[0];
}

std::vector<base::Uuid> ids(std::initializer_list<int> ns) {
  std::vector<base::Uuid> out;
  for (int n : ns) out.push_back(uid(static_cast<std::uint8_t>(n)));
  return out;
}

template <class T>
std::vector<base::Uuid> sorted(T v) {
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
  return v;
}

TEST(LayeredTree, StagedShadowsBaseHiddenMasksBoth) {
  Table base;
  ASSERT_TRUE(base.insert(uid(1), meta(1, 1, 1)));
  ASSERT_TRUE(base.insert(uid(2), meta(2, 1, 2)));
  auto tree = stage(CoreTree(&base), MetaList({meta(2, 1, 9), meta(3, 1, 3)}));

  EXPECT_EQ(name_of(tree.maybe_find(uid(2))), 9);  // staged wins
  EXPECT_EQ(name_of(tree.maybe_find(uid(1))), 1);
  auto listed = tree.tree_ids();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.back(), uid(3));  // the added id after the base's ids
  EXPECT_EQ(sorted(listed), ids({1, 2, 3}));

  tree.hide(uid(2));
  EXPECT_EQ(tree.maybe_find(uid(2)), nullptr);
  auto missing = find(tree, uid(2));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), KsErrKind::FileNonexistent);
  EXPECT_EQ(sorted(tree.tree_ids()), ids({1, 3}));
  auto all = all_files(tree);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  // A staged insert un-hides.
  ASSERT_TRUE(tree.staged_insert(meta(2, 1, 7)));
  EXPECT_EQ(name_of(tree.maybe_find(uid(2))), 7);
}

TEST(LayeredTree, NestedLayersAndEmptyKinds) {
  Table base;
  ASSERT_TRUE(base.insert(uid(1), meta(1, 1, 1)));
  ASSERT_TRUE(base.insert(uid(2), meta(2, 1, 2)));
  auto inner = stage(CoreTree(&base), MetaList({meta(2, 1, 5)}));
  inner.hide(uid(1));
  auto outer = stage(inner, MetaList({meta(2, 1, 6)}));
  EXPECT_EQ(name_of(outer.maybe_find(uid(2))), 6);
  EXPECT_EQ(name_of(outer.base().maybe_find(uid(2))), 5);
  EXPECT_EQ(outer.maybe_find(uid(1)), nullptr);
  // Staging over the hidden id on the outer layer makes it visible there only.
  ASSERT_TRUE(outer.staged_insert(meta(1, 1, 8)));
  EXPECT_EQ(name_of(outer.maybe_find(uid(1))), 8);
  EXPECT_EQ(inner.maybe_find(uid(1)), nullptr);
  EXPECT_EQ(outer.tree_ids(), ids({2, 1}));

  Table empty;
  EXPECT_TRUE(CoreTree(&empty).tree_ids().empty());
  EXPECT_TRUE(all_files(CoreTree(&empty))->empty());
  EXPECT_TRUE(all_files(MetaList{})->empty());
  EXPECT_TRUE(all_files(MetaSingle{})->empty());
  EXPECT_FALSE(find(CoreTree(&empty), uid(1)));
  // A list holding one id twice answers from the first entry.
  MetaList twice({meta(4, 1, 1), meta(4, 1, 2)});
  EXPECT_EQ(name_of(twice.maybe_find(uid(4))), 1);
  // A deleted file is found and listed like any other.
  auto d = meta(5, 1);
  std::get<model::MetaV1>(d.timestamped_value.value).is_deleted = true;
  MetaSingle single(d);
  EXPECT_NE(single.maybe_find(uid(5)), nullptr);
  EXPECT_EQ(single.tree_ids(), ids({5}));
}

TEST(LayeredTree, StagedInsertKeepsTheLayerApartFromTheBase) {
  Table base;
  ASSERT_TRUE(base.insert(uid(1), meta(1, 1, 1)));
  auto tree = stage(CoreTree(&base), MetaList{});

  // Equal to the base while the layer holds nothing: nothing happens.
  auto r = tree.staged_insert(meta(1, 1, 1));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(tree.staged().empty());

  // A change, then the base's value again: the staged entry goes and is returned.
  ASSERT_TRUE(tree.staged_insert(meta(1, 1, 2)));
  auto back = tree.staged_insert(meta(1, 1, 1));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(meta_name(meta_of(**back)).hmac[0], 2);
  EXPECT_TRUE(tree.staged().empty());
  EXPECT_EQ(tree.tree_ids(), ids({1}));

  // Signed again (other timestamp, signature, folder key) counts as equal; doc_size or another
  // signer does not.
  auto resigned = meta(1, 1, 1);
  resigned.timestamped_value.timestamp = 99;
  resigned.signature = base::Bytes{1, 2, 3};
  std::get<model::MetaV1>(resigned.timestamped_value.value).folder_access_key.value =
      base::Bytes{7};
  ASSERT_TRUE(tree.staged_insert(resigned));
  EXPECT_TRUE(tree.staged().empty());
  auto sized = meta(1, 1, 1);
  std::get<model::MetaV1>(sized.timestamped_value.value).doc_size = 10;
  ASSERT_TRUE(tree.staged_insert(sized));
  EXPECT_EQ(tree.staged().size(), 1u);
  ASSERT_TRUE(tree.staged_insert(meta(1, 1, 1, 1)));  // another signer replaces in place
  EXPECT_EQ(tree.staged().size(), 1u);
  EXPECT_EQ(tree.staged().items()[0].public_key, signer(1));

  // New ids: listed once after the base, replaced in place.
  ASSERT_TRUE(tree.staged_insert(meta(3, 1, 3)));
  ASSERT_TRUE(tree.staged_insert(meta(2, 1, 2)));
  ASSERT_TRUE(tree.staged_insert(meta(3, 1, 4)));
  EXPECT_EQ(tree.tree_ids(), ids({1, 3, 2}));
  EXPECT_EQ(tree.staged().tree_ids(), ids({1, 3, 2}));
  EXPECT_EQ(name_of(tree.maybe_find(uid(3))), 4);
  ASSERT_TRUE(tree.staged_insert(meta(6, 1, 6)));  // after a listing: appended at once
  ASSERT_TRUE(tree.staged_insert(meta(2, 1, 7)));
  EXPECT_EQ(tree.tree_ids(), ids({1, 3, 2, 6}));

  // A layer that held new files before the tree was made: those first, in the layer's order,
  // then the ones staged through the tree in their order, each once, before or after a listing.
  MetaList held;
  ASSERT_TRUE(held.insert(meta(8, 1, 8)));
  ASSERT_TRUE(held.insert(meta(5, 1, 5)));
  auto later = stage(CoreTree(&base), std::move(held));
  ASSERT_TRUE(later.staged_insert(meta(4, 1, 4)));
  ASSERT_TRUE(later.staged_insert(meta(5, 1, 9)));
  ASSERT_TRUE(later.staged_insert(meta(4, 1, 10)));
  EXPECT_EQ(later.new_ids(), ids({8, 5, 4}));
  ASSERT_TRUE(later.staged_insert(meta(7, 1, 7)));
  EXPECT_EQ(later.tree_ids(), ids({1, 8, 5, 4, 7}));
}

TEST(LayeredTree, LocalChangesTableFollowsTheLastSyncedTable) {
  Table base, local;
  ASSERT_TRUE(base.insert(uid(1), meta(1, 1, 1)));
  ASSERT_TRUE(local.take_pending(1).empty());
  base.take_pending(1);
  {
    auto view = stage(CoreTree(&base), CoreTree(&local));
    ASSERT_TRUE(view.staged_insert(meta(1, 1, 2)));
    EXPECT_NE(local.get(uid(1)), nullptr);
    ASSERT_TRUE(view.staged_insert(meta(1, 1, 1)));  // back to the synced value
  }
  EXPECT_EQ(local.get(uid(1)), nullptr);
  local.take_pending(2);
  // Removing an absent row records nothing.
  ASSERT_TRUE(core_tree_remove(local, uid(9)));
  EXPECT_FALSE(local.has_pending());
}

// A view whose layers cannot be written lists its added ids only when asked; what it lists, and
// in which order, is what a writable view over the same tables lists, in copies and moves of it
// and from several threads at once.
TEST(LayeredTree, AReadViewListsWhatAWritableViewLists) {
  Table base, local;
  for (std::uint8_t n : {1, 2, 3}) ASSERT_TRUE(base.insert(uid(n), meta(n, 1, n)));
  for (std::uint8_t n : {7, 2, 5, 9}) ASSERT_TRUE(local.insert(uid(n), meta(n, 1, 40 + n)));
  const Table& ro_base = base;
  const Table& ro_local = local;
  auto writable = stage(CoreTree(&ro_base), CoreTree(&local));
  const auto expected = writable.tree_ids();
  ASSERT_EQ(expected.size(), 6u);

  auto view = stage(CoreTree(&ro_base), CoreTree(&ro_local));
  EXPECT_EQ(name_of(view.maybe_find(uid(2))), 42);  // a lookup needs no listing
  auto copy = view;                                 // copied before anything was listed
  std::vector<std::vector<base::Uuid>> listed(4);
  {
    std::vector<std::thread> threads;
    for (auto& out : listed) threads.emplace_back([&] { out = view.tree_ids(); });
    for (auto& t : threads) t.join();
  }
  for (const auto& l : listed) EXPECT_EQ(l, expected);
  EXPECT_EQ(copy.tree_ids(), expected);
  auto moved = std::move(view);
  EXPECT_EQ(moved.tree_ids(), expected);
  EXPECT_EQ(moved.new_ids(), writable.new_ids());
  auto cached = CachingTree(stage(CoreTree(&ro_base), CoreTree(&ro_local)));
  EXPECT_EQ(cached.tree_ids(), expected);
}

TEST(LayeredTree, PruneAndPromote) {
  Table base, local;
  ASSERT_TRUE(base.insert(uid(1), meta(1, 1, 1)));
  ASSERT_TRUE(base.insert(uid(2), meta(2, 1, 2)));
  // A layer filled in one piece holding a value equal to the base's.
  auto tree = stage(CoreTree(&base), MetaList({meta(2, 1, 2), meta(3, 1, 3)}));
  ASSERT_TRUE(tree.prune_unchanged());
  EXPECT_EQ(tree.staged().tree_ids(), ids({3}));

  // Promotion writes the staged values and removes hidden ids, an id both staged and hidden
  // ending absent.
  CachingTree caching(std::move(tree));
  caching.tree().hide(uid(3));
  caching.tree().hide(uid(2));
  auto promoted = promote_staged(std::move(caching));
  ASSERT_TRUE(promoted);
  EXPECT_EQ(sorted(base.keys()), ids({1}));
  EXPECT_TRUE(promoted->caches().names.empty());

  // Nothing staged and nothing hidden writes nothing.
  base.take_pending(1);
  auto fresh = stage_onto_caching_tree(CachingTree(CoreTree(&base)), MetaSingle{});
  EXPECT_EQ(fresh.tree_ids(), base.keys());
  ASSERT_TRUE(promote_staged(std::move(fresh)));
  EXPECT_FALSE(base.has_pending());
}

TEST(LayeredTree, PromotePushedKeepsOnlyNewerLocalChanges) {
  Table base, local;
  ASSERT_TRUE(base.insert(uid(1), meta(1, 1, 1)));
  ASSERT_TRUE(local.insert(uid(2), meta(2, 1, 2)));  // created locally, pushed as is
  ASSERT_TRUE(local.insert(uid(3), meta(3, 1, 3)));  // pushed, then changed again
  std::vector<model::SignedMeta> pushed{meta(2, 1, 2), meta(3, 1, 30)};
  ASSERT_TRUE(promote_pushed(base, local, pushed));
  EXPECT_EQ(sorted(base.keys()), ids({1, 2, 3}));
  EXPECT_EQ(name_of(base.get(uid(3))), 30);
  EXPECT_EQ(local.keys(), ids({3}));
  EXPECT_EQ(name_of(local.get(uid(3))), 3);

  std::vector<model::SignedMeta> unknown{meta(7, 1)};
  auto r = promote_pushed(base, local, unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KsErrKind::FileNonexistent);
}

TEST(LayeredTree, UnstageAndStagedInsertAllEmptyTheCaches) {
  Table base;
  ASSERT_TRUE(base.insert(uid(1), meta(1, 1, 1)));
  CachingTree tree(stage(CoreTree(&base), MetaList{}));
  tree.caches().names[uid(1)] = "old";
  ASSERT_TRUE(tree.staged_insert_all({meta(2, 1, 2), meta(3, 1, 3), meta(2, 1, 4)}));
  EXPECT_TRUE(tree.caches().names.empty());
  tree.caches().names[uid(1)] = "old";
  auto [back, list] = unstage(std::move(tree));
  EXPECT_TRUE(back.caches().names.empty());
  EXPECT_EQ(list.tree_ids(), ids({2, 3}));
  EXPECT_EQ(name_of(list.maybe_find(uid(2))), 4);
}

TEST(TreeHelpers, DocumentKeysAndLookups) {
  auto doc = [](std::uint8_t id, std::optional<std::uint8_t> h, bool deleted = false) {
    auto m = meta(id, 1);
    auto& v = std::get<model::MetaV1>(m.timestamped_value.value);
    v.file_type = model::file_type::Document{};
    v.is_deleted = deleted;
    if (h) {
      model::Hmac x{};
      x.fill(*h);
      v.doc_hmac = x;
    }
    return m;
  };
  auto a = doc(1, 1), b = doc(2, std::nullopt), c = doc(3, 3, true), a2 = doc(1, 2);
  DocumentKeySet keys;
  collect_document_keys(keys, {&a, &b, &c}, {&a, &a2});
  EXPECT_EQ(keys.size(), 3u);  // a once, a's second version, the deleted c
  EXPECT_TRUE(keys.contains(DocumentKey{uid(3), *meta_doc_hmac(meta_of(c))}));

  IdMap<base::Uuid> map;
  EXPECT_EQ(remapped_id(map, uid(1)), uid(1));
  map[uid(1)] = uid(2);
  map[uid(2)] = uid(3);
  EXPECT_EQ(remapped_id(map, uid(1)), uid(2));
  EXPECT_EQ(remapped_id(map, uid(5)), uid(5));

  std::vector<base::Uuid> children = ids({1, 2, 3, 4});
  keep_new_descendants(children, uid(1), IdSet{uid(3)});
  EXPECT_EQ(children, ids({2, 4}));

  EXPECT_TRUE(user_access_map(nullptr).empty());
  auto shared = meta(6, 1);
  auto& grants = std::get<model::MetaV1>(shared.timestamped_value.value).user_access_keys;
  grants.push_back(
      model::UserAccessInfo{model::UserAccessMode::Read, signer(0), signer(1), {}, false});
  grants.push_back(
      model::UserAccessInfo{model::UserAccessMode::Write, signer(0), signer(1), {}, true});
  auto access = user_access_map(&shared);
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[signer(1)], std::pair(model::UserAccessMode::Write, true));
}

}  // namespace
}  // namespace ks::tree
