// Random edit sequences on a two-user tree (fixed seed), each committed through validation. After
// every step each file's key opens from its parent's key and through key resolution, each name
// decrypts and its HMAC is the parent key's HMAC of the name, each file has its parent's owner,
// and the whole tree passes every tree rule. An edit the rules refuse (a change in a folder the
// actor may not write, a share with the file's owner) must be refused and leave the tree as it was.
#include <gtest/gtest.h>

#include <random>

#include "ks/tree/edits.h"
#include "ks/tree/edits_share.h"
#include "ks/tree/tree_test_fixture.h"
#include "ks/tree/validate.h"

namespace ks::tree {
namespace {

using tree::testing::FixtureUser;
using tree::testing::TestKeychain;
using tree::testing::TreeFixture;

constexpr ValidateAndCommit kCommit{};

class RandomEdits {
 public:
  explicit RandomEdits(std::uint32_t seed) : rng_(seed) {
    users_ = {&fx_.user("alice"), &fx_.user("bob")};
    for (auto* u : users_) order_.push_back(u->root);
  }

  void step(int n) {
    FixtureUser& actor = *users_[pick(users_.size())];
    auto view = fx_.local_view();
    auto live = live_ids(view);
    std::vector<base::Uuid> writable, folders;
    for (const auto& id : live) {
      auto mode = access_mode(view, actor.pk, id);
      if (!*mode || **mode == model::UserAccessMode::Read) continue;
      writable.push_back(id);
      if (model::is_folder(meta_file_type(meta_of(*view.maybe_find(id))))) folders.push_back(id);
    }
    auto movable = writable;
    std::erase_if(movable, [&](const base::Uuid& id) {
      const model::Meta& m = meta_of(*view.maybe_find(id));
      return is_root(m) || meta_attachment_of(m);
    });
    const int op = static_cast<int>(pick(6));
    const std::string label = "step " + std::to_string(n) + " op " + std::to_string(op);
    if (op == 0 || movable.empty()) {  // create
      auto parent = folders[pick(folders.size())];
      auto id = base::Uuid::new_v4();
      auto key = model::new_aes_key();
      model::FileType type =
          pick(2) ? model::FileType{model::file_type::Folder{}} : model::FileType{model::file_type::Document{}};
      auto r =
          stage_create(view, id, key, parent, "f" + std::to_string(n), type, actor.keys(), kCommit);
      ASSERT_TRUE(r) << label << base::debug_string(r.error());
      fx_.keys[id] = key;
      order_.push_back(id);
    } else if (op == 1) {  // rename
      auto id = movable[pick(movable.size())];
      const model::SignedMeta before = *view.maybe_find(id);
      auto r = stage_rename(view, id, "r" + std::to_string(n), actor.keys(), kCommit);
      expect_allowed_or_refused(view, r, parent_writable(view, actor, id), before, label);
    } else if (op == 2) {  // move, never into itself or below itself (validation's refusal)
      auto id = movable[pick(movable.size())];
      auto below = descendants(view, id);
      std::vector<base::Uuid> targets;
      for (const auto& f : folders)
        if (f != id && !below->contains(f)) targets.push_back(f);
      if (targets.empty()) return;
      const model::SignedMeta before = *view.maybe_find(id);
      auto r = stage_move(view, id, targets[pick(targets.size())], actor.keys(), kCommit);
      expect_allowed_or_refused(view, r, parent_writable(view, actor, id), before, label);
    } else if (op == 3) {  // delete
      auto id = movable[pick(movable.size())];
      const model::SignedMeta before = *view.maybe_find(id);
      auto r = stage_delete(view, id, actor.keys(), kCommit);
      expect_allowed_or_refused(view, r, parent_writable(view, actor, id), before, label);
    } else if (op == 4) {  // share with the other user
      auto id = movable[pick(movable.size())];
      FixtureUser& other = *users_[users_[0] == &actor ? 1 : 0];
      const model::SignedMeta before = *view.maybe_find(id);
      auto r = stage_share(view, id, other.pk, pick(2) ? ShareMode::Read : ShareMode::Write,
                           actor.keys(), kCommit);
      if (meta_owner(meta_of(before)) == other.pk) {
        ASSERT_FALSE(r) << label;
        ASSERT_NE(r.error().kind().validation_failure(), nullptr) << label;
        EXPECT_EQ(*r.error().kind().validation_failure(), ValidationFailure::self_share(id));
      } else if (!r) {
        ASSERT_EQ(r.error().kind().tag(), KsErrTag::ShareAlreadyExists) << label;
      }
      if (!r) {
        EXPECT_TRUE(*view.maybe_find(id) == before) << label;
      }
    } else {  // withdraw the other user's grants on a file
      auto id = movable[pick(movable.size())];
      FixtureUser& other = *users_[users_[0] == &actor ? 1 : 0];
      auto r = stage_delete_share(view, id, other.pk, actor.keys(), kCommit);
      if (!r) {
        ASSERT_EQ(r.error().kind().tag(), KsErrTag::ShareNonexistent) << label;
      }
    }
  }

  void check(int n) {
    auto view = fx_.local_view();
    for (auto* u : users_) {
      auto valid = validate_changes(view, {}, u->pk);
      ASSERT_TRUE(valid) << "step " << n << " " << base::debug_string(valid.error());
    }
    for (const auto& id : order_) {
      const model::SignedMeta* s = view.maybe_find(id);
      ASSERT_NE(s, nullptr);
      const model::Meta& m = meta_of(*s);
      const model::AesKey& key = fx_.keys.at(id);
      const model::AesKey& parent_key = fx_.keys.at(meta_parent(m));
      auto name = model::decrypt_file_name(meta_name(m), key);
      ASSERT_TRUE(name) << "step " << n;
      EXPECT_EQ(meta_name(m).hmac,
                *model::hmac_sha256(parent_key, {ks::encoding::encode_fixed(*name)}))
          << "step " << n;
      EXPECT_EQ(*model::aes_decrypt(parent_key, meta_folder_access_key(m)), key) << "step " << n;
      // Resolution from scratch by the owner reaches the same key.
      FixtureUser& owner = fx_.owner_of(id);
      TestKeychain fresh(owner.account);
      auto resolved = decrypt_key(view, id, fresh);
      ASSERT_TRUE(resolved) << "step " << n << " " << base::debug_string(resolved.error());
      EXPECT_EQ(*resolved, key);
      if (!is_root(m)) {
        EXPECT_EQ(meta_owner(m), meta_owner(meta_of(*view.maybe_find(meta_parent(m)))))
            << "step " << n;
      }
      // Every grant opens the file's key for its grantee.
      for (const auto& g : meta_user_access_keys(m)) {
        for (auto* u : users_) {
          if (u->pk == g.encrypted_for) {
            EXPECT_EQ(*decrypt_user_access_key(g, u->account), key) << "step " << n;
          }
        }
      }
    }
  }

 private:
  template <class V>
  bool parent_writable(V& view, FixtureUser& actor, const base::Uuid& id) {
    auto mode = access_mode(view, actor.pk, meta_parent(meta_of(*view.maybe_find(id))));
    return *mode && **mode != model::UserAccessMode::Read;
  }
  // Refused edits must leave the file as it was, and must be refused for want of access only.
  template <class V>
  void expect_allowed_or_refused(V& view, const Result<void>& r, bool allowed,
                                 const model::SignedMeta& before, const std::string& label) {
    if (allowed) {
      ASSERT_TRUE(r) << label << base::debug_string(r.error());
      return;
    }
    ASSERT_FALSE(r) << label;
    // Validation refuses for want of access; an edit that cannot even open the parent's key
    // (the top of a received share) stops before it.
    const auto tag = r.error().kind().tag();
    EXPECT_TRUE(tag == KsErrTag::InsufficientPermission || tag == KsErrTag::FileParentNonexistent)
        << label << " " << base::debug_string(r.error());
    EXPECT_TRUE(*view.maybe_find(signed_id(before)) == before) << label;
  }

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  template <class V>
  std::vector<base::Uuid> live_ids(V& view) {
    std::vector<base::Uuid> out;
    for (const auto& id : order_)
      if (!*is_deleted(view, id)) out.push_back(id);
    return out;
  }

  std::mt19937 rng_;
  TreeFixture fx_;
  std::vector<FixtureUser*> users_;
  std::vector<base::Uuid> order_;  // creation order, so choices repeat with the seed
};

TEST(RandomEdits, KeysNamesAndOwnersStayConsistent) {
  RandomEdits run(20261215);
  for (int n = 0; n < 150; ++n) {
    run.step(n);
    if (::testing::Test::HasFatalFailure()) return;
    run.check(n);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ks::tree
