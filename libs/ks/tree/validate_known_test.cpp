#include "ks/tree/validate_known.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "ks/tree/tree_keys.h"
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
