#pragma once
// Test support: trees of several users built with real keys, names and signatures, over two
// in-memory metadata tables (last-synced and local changes), and a keychain per user.
//
//   TreeFixture fx;
//   auto& alice = fx.user("alice");
//   auto docs = fx.add(alice.root, "docs", file_type::Folder{});
//   fx.share(docs, alice, bob, UserAccessMode::Write);
//   auto local = fx.local_view();                 // CachingTree over base + local changes
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ks/model/meta_builders.h"
#include "ks/model/shared_key.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/tree_terms.h"
#include "tallydb/views/lookup.h"

namespace ks::tree::testing {

// The core's metadata table (ks/core/db_records.h): indexed by the files' terms.
using MetaTableT = tallydb::LookupTable<base::Uuid, model::SignedMeta, UuidHasher, MetaTerms>;
// One without terms, whose questions take a pass over the whole tree.
using PlainMetaTable = tallydb::LookupTable<base::Uuid, model::SignedMeta>;

// The keychain's contract, in memory, with counters for the tests of caching.
class TestKeychain {
 public:
  explicit TestKeychain(std::optional<model::Account> account) : account_(std::move(account)) {
    if (account_) public_key_ = model::account_public_key(*account_);
  }
  Result<std::optional<model::AesKey>> cached_key(const base::Uuid& id) const {
    ++lookups;
    auto it = keys_.find(id);
    if (it == keys_.end()) return std::optional<model::AesKey>{};
    return std::optional(it->second);
  }
  Result<void> cache_key(const base::Uuid& id, const model::AesKey& key) {
    ++stores;
    keys_.insert_or_assign(id, key);
    return {};
  }
  Result<const model::Account*> cached_account() const {
    if (!account_) return fail(KsErrTag::AccountNonexistent);
    return &*account_;
  }
  Result<model::PublicKey> cached_public_key() const {
    if (!public_key_) return fail(KsErrTag::AccountNonexistent);
    return *public_key_;
  }
  bool holds(const base::Uuid& id) const { return keys_.contains(id); }
  void forget_keys() { keys_.clear(); }

  mutable int lookups = 0;
  int stores = 0;

 private:
  std::optional<model::Account> account_;
  std::optional<model::PublicKey> public_key_;
  IdMap<model::AesKey> keys_;
};
static_assert(KeychainLike<TestKeychain>);

struct FixtureUser {
  model::Account account;
  model::PublicKey pk;
  base::Uuid root;
  std::unique_ptr<TestKeychain> keychain;
  TestKeychain& keys() { return *keychain; }
};

class TreeFixture {
 public:
  MetaTableT base;
  MetaTableT local;
  // Every file key the fixture made, for checks that do not go through key resolution.
  IdMap<model::AesKey> keys;

  // A user with a root folder in the last-synced table.
  FixtureUser& user(const std::string& name) {
    if (auto it = users_.find(name); it != users_.end()) return *it->second;
    auto u = std::make_unique<FixtureUser>();
    u->account = model::Account{name, "http://127.0.0.1:1", model::SecretKey::generate()};
    u->pk = model::account_public_key(u->account);
    u->keychain = std::make_unique<TestKeychain>(u->account);
    auto root = model::new_root_meta(u->account);
    auto signed_root = model::sign_file_metadata_with_account(std::move(*root), u->account);
    u->root = signed_id(*signed_root);
    const auto& grant = meta_user_access_keys(meta_of(*signed_root)).front();
    keys[u->root] = *decrypt_user_access_key(grant, u->account);
    (void)base.insert(u->root, std::move(*signed_root));
    auto& ref = *u;
    users_.emplace(name, std::move(u));
    return ref;
  }

  // A new file under `parent` (owned by the parent's owner), signed by `signer` (default: the
  // parent's owner), into the last-synced table or, with `in_local`, the local changes.
  base::Uuid add(const base::Uuid& parent, const std::string& name, model::FileType type,
                 FixtureUser* signer = nullptr, bool in_local = false,
                 std::optional<base::Uuid> attachment_of_doc = std::nullopt) {
    auto id = base::Uuid::new_v4();
    auto key = model::new_aes_key();
    keys[id] = key;
    const model::SignedMeta& p = *meta(parent);
    std::optional<model::AttachmentAccessInfo> att;
    if (attachment_of_doc)
      att = model::AttachmentAccessInfo{*attachment_of_doc,
                                        *model::aes_encrypt(keys.at(*attachment_of_doc), key)};
    auto m = model::new_file_meta(id, key, meta_owner(meta_of(p)), parent, keys.at(parent), name,
                                  std::move(type), std::move(att));
    put(std::move(*m), signer ? *signer : owner_of(parent), in_local);
    return id;
  }

  // The visible value (local change first).
  const model::SignedMeta* meta(const base::Uuid& id) const {
    if (const auto* m = local.get(id)) return m;
    return base.get(id);
  }

  // Changes a file's metadata, re-signs it by `signer` and stores it.
  void change(const base::Uuid& id, const std::function<void(model::Meta&)>& fn,
              FixtureUser* signer = nullptr, bool in_local = false) {
    model::Meta m = meta_of(*meta(id));
    fn(m);
    put(std::move(m), signer ? *signer : owner_of(id), in_local);
  }

  void share(const base::Uuid& id, FixtureUser& from, FixtureUser& to, model::UserAccessMode mode,
             bool in_local = false) {
    auto grant = new_user_access_info(from.account, from.pk, to.pk, keys.at(id), mode);
    change(
        id, [&](model::Meta& m) { meta_user_access_keys(m).push_back(*grant); }, &from, in_local);
  }

  void put(model::Meta m, FixtureUser& signer, bool in_local) {
    auto s = model::sign_file_metadata_with_account(std::move(m), signer.account);
    auto id = signed_id(*s);
    (void)(in_local ? local : base).insert(id, std::move(*s));
  }

  FixtureUser& owner_of(const base::Uuid& id) {
    const auto& owner = meta_owner(meta_of(*meta(id)));
    for (auto& [n, u] : users_)
      if (u->pk == owner) return *u;
    return *users_.begin()->second;
  }

  auto local_view() { return CachingTree(stage(CoreTree(&base), CoreTree(&local))); }
  auto base_view() { return CachingTree(CoreTree(&base)); }

 private:
  std::map<std::string, std::unique_ptr<FixtureUser>> users_;
};

}  // namespace ks::tree::testing
