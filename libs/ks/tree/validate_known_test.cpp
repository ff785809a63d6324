#include "ks/tree/validate_known.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/tree_terms.h"
#include "ks/tree/tree_test_fixture.h"
#include "ks/tree/validate.h"

namespace ks::tree {
namespace {

using tree::testing::FixtureUser;
using tree::testing::TreeFixture;

// "passed", or the error's tag and broken rule as text, so that two outcomes compare whole.
std::string outcome(const Result<void>& r) {
  if (r) return "passed";
  return std::to_string(static_cast<int>(r.error().kind().tag())) + " " +
         base::debug_string(r.error().kind());
}

// The whole validation of the tree that writing `changes` over the local view leaves (an id
// given twice ends with its last value), with caches of its own.
template <class View>
Result<void> whole(View& local, std::vector<model::SignedMeta> changes,
                   const model::PublicKey& user) {
  CachingTree<LayeredTree<View&, MetaList>> view(LayeredTree<View&, MetaList>(
      local, MetaList(detail::last_value_of_each_id(std::move(changes)))));
  return validate(view, user);
}

// Random trees of two users, grown and broken by random change lists. Every change list is
// judged by the commit step, which decides near the changes when it knows the base valid, and by
// the whole validation on the same tree: the outcomes must be the same, failure and all. Now and
// then the tables are written without validation (a rule broken behind the commit step's back,
// or the local changes moved into the last-synced table as a sync would), and the commit step
// must notice that it no longer knows the tree.
struct RandomTrees {
  std::mt19937 rng;
  TreeFixture fx;
  FixtureUser& alice = fx.user("alice");
  FixtureUser& bob = fx.user("bob");
  base::Uuid shared;                 // bob's folder shared with alice
  std::vector<base::Uuid> dangling;  // ids some file names without the tree holding them
  const char* names[4] = {"a", "b", "c", "d"};

  explicit RandomTrees(unsigned seed) : rng(seed) {
    shared = fx.add(bob.root, "shared", model::file_type::Folder{});
    fx.share(shared, bob, alice, model::UserAccessMode::Write);
    for (int i = 0; i < 3; ++i) dangling.push_back(base::Uuid::new_v4());
    // Files that name ids the tree lacks, as a valid tree may: a deleted document and a deleted
    // link, and the top of a second share. A new file that takes such an id changes them.
    const auto gone = fx.add(alice.root, "gone", model::file_type::Document{});
    fx.change(gone, [&](model::Meta& m) {
      meta_parent(m) = dangling[0];
      meta_is_deleted(m) = true;
    });
    const auto link = fx.add(alice.root, "link", model::file_type::Link{shared});
    fx.change(link, [&](model::Meta& m) {
      meta_file_type(m) = model::file_type::Link{dangling[1]};
      meta_is_deleted(m) = true;
    });
    const auto top = fx.add(bob.root, "top", model::file_type::Folder{});
    fx.share(top, bob, alice, model::UserAccessMode::Read);
    fx.change(top, [&](model::Meta& m) { meta_parent(m) = dangling[2]; });
    // Alice's tree holds the shares, not bob's root.
    (void)fx.base.remove(bob.root);
  }

  std::size_t pick(std::size_t n) { return rng() % n; }
  bool chance(unsigned percent) { return rng() % 100 < percent; }

  std::vector<base::Uuid> ids() {
    std::vector<base::Uuid> out;
    for (const auto& [id, v] : fx.base.get())
      if (!fx.local.get(id)) out.push_back(id);
    for (const auto& [id, v] : fx.local.get()) out.push_back(id);
    std::sort(out.begin(), out.end(),
              [](const base::Uuid& a, const base::Uuid& b) { return a.bytes < b.bytes; });
    return out;
  }
  base::Uuid any(const std::vector<base::Uuid>& ids) {
    if (chance(4)) return dangling[pick(dangling.size())];
    return ids[pick(ids.size())];
  }
  const model::Meta& meta(const base::Uuid& id) { return meta_of(*fx.meta(id)); }
  model::SignedMeta sign(model::Meta m) {
    return *model::sign_file_metadata_with_account(std::move(m), alice.account);
  }

  // A new file; its id is sometimes one that a file already names.
  model::SignedMeta fresh(const std::vector<base::Uuid>& ids) {
    base::Uuid parent = any(ids);
    if (!fx.keys.contains(parent) || !fx.meta(parent) || chance(30))
      parent = chance(50) ? alice.root : shared;
    base::Uuid id = chance(12) ? dangling[pick(dangling.size())] : base::Uuid::new_v4();
    auto key = model::new_aes_key();
    fx.keys[id] = key;
    model::FileType type = model::file_type::Document{};
    switch (pick(4)) {
      case 0:
        type = model::file_type::Folder{};
        break;
      case 1:
        type = model::file_type::Link{any(ids)};
        break;
      default:
        break;
    }
    std::optional<model::AttachmentAccessInfo> att;
    if (chance(15)) {
      const base::Uuid doc = any(ids);
      type = model::file_type::Folder{};
      if (fx.keys.contains(doc))
        att = model::AttachmentAccessInfo{doc, *model::aes_encrypt(fx.keys.at(doc), key)};
    }
    const model::PublicKey owner = chance(85) ? meta_owner(meta(parent)) : bob.pk;
    auto m = model::new_file_meta(id, key, owner, parent, fx.keys.at(parent), names[pick(4)],
                                  std::move(type), std::move(att));
    return sign(std::move(*m));
  }

  model::SignedMeta edited(const std::vector<base::Uuid>& ids) {
    const base::Uuid id = ids[pick(ids.size())];
    model::Meta m = meta(id);
    switch (pick(9)) {
      case 0:
      case 1:
        meta_parent(m) = any(ids);
        break;
      case 2: {
        // The name of another file: the same HMAC, a clash when both are live.
        meta_name(m) = meta_name(meta(ids[pick(ids.size())]));
        break;
      }
      case 3:
        meta_name(m).hmac[pick(32)] ^= 0x21;
        break;
      case 4:
        meta_is_deleted(m) = !meta_is_deleted(m);
        break;
      case 5:
        meta_owner(m) = chance(50) ? bob.pk : alice.pk;
        break;
      case 6: {
        FixtureUser& to = chance(50) ? bob : alice;
        if (fx.keys.contains(id)) {
          auto g = new_user_access_info(
              alice.account, alice.pk, to.pk, fx.keys.at(id),
              chance(50) ? model::UserAccessMode::Read : model::UserAccessMode::Write);
          if (g) meta_user_access_keys(m).push_back(*g);
        }
        break;
      }
      case 7:
        if (auto* link = std::get_if<model::file_type::Link>(&meta_file_type(m)))
          link->target = any(ids);
        else
          meta_doc_hmac(m) = model::Hmac{static_cast<std::uint8_t>(pick(256))};
        break;
      default:
        if (chance(10))
          meta_name(m).encrypted_value.value.assign(255, 0x42);
        else
          meta_doc_hmac(m) = model::Hmac{static_cast<std::uint8_t>(pick(256))};
        break;
    }
    return sign(std::move(m));
  }

  std::vector<model::SignedMeta> change_list() {
    const auto all = ids();
    std::vector<model::SignedMeta> out;
    const std::size_t n = 1 + pick(3);
    for (std::size_t i = 0; i < n; ++i) out.push_back(chance(45) ? fresh(all) : edited(all));
    return out;
  }

  // Behind the commit step's back.
  void write_directly() {
    const auto all = ids();
    if (chance(50)) {
      for (auto& [id, v] : fx.local.get()) (void)fx.base.insert(id, v);
      (void)fx.local.clear();
      return;
    }
    const auto one = edited(all);
    (void)fx.local.insert(signed_id(one), one);
  }
};

TEST(ValidateKnownTree, SameOutcomeAsTheWholeValidationOnRandomTrees) {
  forget_valid_trees();
  const auto counts_before = validation_counts();
  std::size_t passed = 0, failed = 0;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    RandomTrees t(seed);
    for (int step = 0; step < 120; ++step) {
      if (t.chance(4)) t.write_directly();
      const auto changes = t.change_list();
      auto local = t.fx.local_view();
      const std::string want = outcome(whole(local, changes, t.alice.pk));
      const std::string got = outcome(validate_and_commit_list(local, changes, t.alice.pk));
      ASSERT_EQ(got, want) << "seed " << seed << " step " << step;
      (want == "passed" ? passed : failed)++;
      // What was written is a tree the whole validation accepts.
      if (want == "passed") {
        auto after = t.fx.local_view();
        ASSERT_EQ(outcome(whole(after, {}, t.alice.pk)), "passed") << "seed " << seed;
      }
    }
  }
  const auto counts = validation_counts();
  // Both outcomes occur, and most passing changes were decided near themselves. Ids and keys are
  // fresh each run, so the counts vary around ~60 passed: the bounds only ask that both occur
  // often.
  EXPECT_GT(passed, 25u) << failed << " failed";
  EXPECT_GT(failed, 100u);
  EXPECT_GT(counts.near - counts_before.near, passed / 2)
      << passed << " passed, " << failed << " failed, " << counts.near - counts_before.near
      << " decided near";
}

// Tables that index their files by the terms of tree_terms.h answer, through the layers of a
// view, what a pass over the whole tree finds: the lists the examination near the changes reads
// of the base, a folder's children, the live link to a file and a document's attachments folder.
// On the random trees above, with dangling ids, shares and links, grown by the commit step.
using IndexedTable = tallydb::LookupTable<base::Uuid, model::SignedMeta, UuidHasher, MetaTerms>;

std::vector<base::Uuid> sorted(std::vector<base::Uuid> ids) {
  std::sort(ids.begin(), ids.end(),
            [](const base::Uuid& a, const base::Uuid& b) { return a.bytes < b.bytes; });
  return ids;
}
template <class Map>
std::map<std::string, std::vector<base::Uuid>> by_key(const Map& m) {
  std::map<std::string, std::vector<base::Uuid>> out;
  for (const auto& [k, ids] : m)
    out.emplace(std::string(reinterpret_cast<const char*>(k.data()), k.size()), sorted(ids));
  return out;
}
template <class Map>
std::map<std::string, std::vector<base::Uuid>> by_id(const Map& m) {
  std::map<std::string, std::vector<base::Uuid>> out;
  for (const auto& [k, ids] : m)
    out.emplace(std::string(reinterpret_cast<const char*>(k.bytes.data()), 16), sorted(ids));
  return out;
}

TEST(ValidateKnownTree, TermsOfTheTablesGiveWhatAPassOverTheTreeFinds) {
  static_assert(answers_terms<LayeredTree<CoreTree<IndexedTable>, CoreTree<IndexedTable>>>());
  static_assert(!answers_terms<LayeredTree<CoreTree<tree::testing::PlainMetaTable>, MetaList>>());
  std::size_t compared = 0;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    RandomTrees t(seed);
    for (int step = 0; step < 60; ++step) {
      const std::string at = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      if (t.chance(4)) t.write_directly();
      IndexedTable base, local;
      tree::testing::PlainMetaTable plain_base, plain_local;
      for (const auto& [id, v] : t.fx.base.get()) {
        ASSERT_TRUE(base.insert(id, v));
        ASSERT_TRUE(plain_base.insert(id, v));
      }
      for (const auto& [id, v] : t.fx.local.get()) {
        ASSERT_TRUE(local.insert(id, v));
        ASSERT_TRUE(plain_local.insert(id, v));
      }
      auto plain = CachingTree(stage(CoreTree(&plain_base), CoreTree(&plain_local)));
      auto indexed = CachingTree(stage(CoreTree(&base), CoreTree(&local)));

      const auto changes = t.change_list();
      const auto near_of = [&](auto& view) {
        using View = std::remove_reference_t<decltype(view)>;
        CachingTree<LayeredTree<View&, MetaList>> over(LayeredTree<View&, MetaList>(
            view, MetaList(detail::last_value_of_each_id(changes))));
        return detail::look_near_changes(over, false);
      };
      const auto want = near_of(plain);
      const auto got = near_of(indexed);
      EXPECT_EQ(got.reach_unknown, want.reach_unknown) << at;
      EXPECT_EQ(got.staged, want.staged) << at;
      EXPECT_EQ(got.fresh, want.fresh) << at;
      EXPECT_EQ(sorted(got.links), sorted(want.links)) << at;
      EXPECT_EQ(by_key(got.by_name), by_key(want.by_name)) << at;
      EXPECT_EQ(by_id(got.by_link_target), by_id(want.by_link_target)) << at;
      EXPECT_EQ(by_id(got.by_document), by_id(want.by_document)) << at;

      for (const auto& id : t.ids()) {
        auto a = children(plain, id);
        auto b = children(indexed, id);
        ASSERT_EQ(a.has_value(), b.has_value()) << at;
        if (a) EXPECT_EQ(sorted(*b), sorted(*a)) << at;
        // Where two live files answer, the listing's order decides, and the index's answer comes
        // from the same pass; one or none is the terms' own answer.
        std::size_t live_links = 0, live_folders = 0;
        for (const auto& other : t.ids()) {
          const model::Meta& m = t.meta(other);
          auto deleted = is_deleted(plain, other);
          ASSERT_TRUE(deleted) << at;
          if (*deleted) continue;
          if (const auto* link = model::as_link(meta_file_type(m)); link && link->target == id)
            ++live_links;
          if (const auto* att = meta_attachment_of(m); att && att->id == id) ++live_folders;
        }
        if (live_links < 2) {
          auto la = linked_by(plain, id);
          auto lb = linked_by(indexed, id);
          ASSERT_TRUE(la && lb) << at;
          EXPECT_EQ(*lb, *la) << at;
        }
        if (live_folders < 2) {
          auto fa = find_attachments_folder(plain, id);
          auto fb = find_attachments_folder(indexed, id);
          ASSERT_TRUE(fa && fb) << at;
          EXPECT_EQ(*fb, *fa) << at;
        }
        ++compared;
      }
      EXPECT_FALSE(indexed.caches().children_whole) << at << ": no pass over the tree";
      EXPECT_FALSE(indexed.caches().links) << at;
      EXPECT_FALSE(indexed.caches().attachments) << at;
      // The tree grows by what the commit step accepts.
      auto grown = t.fx.local_view();
      (void)validate_and_commit_list(grown, changes, t.alice.pk);
    }
  }
  EXPECT_GT(compared, 1000u);
}

// A file given twice in one list is written with its last value; that is the value judged.
TEST(ValidateAndCommit, AFileGivenTwiceIsJudgedByTheValueWritten) {
  TreeFixture fx;
  FixtureUser& alice = fx.user("alice");
  const auto a = fx.add(alice.root, "a", model::file_type::Document{});
  model::Meta harmless = meta_of(*fx.meta(a));
  meta_doc_hmac(harmless) = model::Hmac{1};
  model::Meta orphaned = harmless;
  meta_parent(orphaned) = base::Uuid::new_v4();
  auto local = fx.local_view();
  auto r =
      validate_and_commit_list(local,
                               {*model::sign_file_metadata_with_account(harmless, alice.account),
                                *model::sign_file_metadata_with_account(orphaned, alice.account)},
                               alice.pk);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().kind().validation_failure(), ValidationFailure::orphan(a));
  EXPECT_EQ(fx.local.get(a), nullptr);
  auto after = fx.local_view();
  EXPECT_TRUE(validate_changes(after, {}, alice.pk));
}

// A tree that the commit step validated and that is then broken by a direct write is no longer
// known: the next change, harmless in itself, reports what is broken.
TEST(ValidateKnownTree, ATreeChangedBehindTheCommitStepGetsTheWholeCheck) {
  forget_valid_trees();
  TreeFixture fx;
  FixtureUser& alice = fx.user("alice");
  const auto a = fx.add(alice.root, "a", model::file_type::Document{});
  const auto b = fx.add(alice.root, "b", model::file_type::Document{});
  const auto c = fx.add(alice.root, "c", model::file_type::Document{});
  auto retitle = [&](const base::Uuid& id) {
    model::Meta m = meta_of(*fx.meta(id));
    meta_doc_hmac(m) = model::Hmac{7};
    return *model::sign_file_metadata_with_account(std::move(m), alice.account);
  };
  {
    auto local = fx.local_view();
    ASSERT_TRUE(validate_and_commit(local, retitle(a), alice.pk));  // the tree is now known
  }
  {
    auto local = fx.local_view();
    ASSERT_TRUE(validate_and_commit(local, retitle(b), alice.pk));
  }
  // "c" takes "a"'s name without validation.
  fx.change(
      c, [&](model::Meta& m) { meta_name(m) = meta_name(meta_of(*fx.meta(a))); }, nullptr, true);
  auto local = fx.local_view();
  const auto before = validation_counts();
  auto r = validate_and_commit(local, retitle(b), alice.pk);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().kind().validation_failure(), nullptr);
  EXPECT_EQ(*r.error().kind().validation_failure(), ValidationFailure::path_conflict({a, c}));
  EXPECT_EQ(validation_counts().whole, before.whole + 1);
}

}  // namespace
}  // namespace ks::tree
