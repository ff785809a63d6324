/*
 * Keeps the account, its public key and the file keys in one State that copies of a Keychain share
 * through a shared_ptr. The account and public key sit in write-once cells outside the lock; the
 * key map is guarded by the mutex, taken shared for lookups and exclusive for stores.
 */
#include "ks/core/keychain.h"

#include <openssl/crypto.h>

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "ks/runtime/once_cell.h"
#include "tallydb/views/lookup.h"

namespace ks::core {

struct Keychain::State {
  // Held only for one map operation, never across a wait of any kind.
  mutable std::shared_mutex mu;
  std::unordered_map<base::Uuid, model::AesKey, tallydb::UuidHasher> keys;
  runtime::OnceCell<model::Account> account;
  runtime::OnceCell<model::PublicKey> public_key;

  // Runs when the last copy of the keychain goes. OPENSSL_cleanse is used because a compiler may
  // drop a plain memset of memory about to be freed.
  ~State() {
    for (auto& [id, key] : keys) OPENSSL_cleanse(key.data(), key.size());
  }
};

Keychain Keychain::from_account(const model::Account* account) {
  auto state = std::make_shared<State>();
  if (account) {
    state->public_key.set(model::account_public_key(*account));
    state->account.set(*account);
  }
  return Keychain(std::move(state));
}

Result<void> Keychain::cache_account(model::Account account) const {
  // Derived first because the next line moves the account away.
  model::PublicKey pk = model::account_public_key(account);
  // This cell decides a race: a loser returns here and never touches public_key, so the two cells
  // cannot end up holding different accounts.
  if (!state_->account.set(std::move(account))) return fail(KsErrKind::AccountExists);
  if (!state_->public_key.set(std::move(pk))) return fail(KsErrKind::AccountExists);
  return {};
}

Result<const model::Account*> Keychain::cached_account() const {
  if (const model::Account* a = state_->account.get()) return a;
  return fail(KsErrKind::AccountNonexistent);
}

Result<model::PublicKey> Keychain::cached_public_key() const {
  if (const model::PublicKey* pk = state_->public_key.get()) return *pk;
  return fail(KsErrKind::AccountNonexistent);
}

Result<bool> Keychain::contains_key(const base::Uuid& id) const {
  std::shared_lock lock(state_->mu);
  return state_->keys.contains(id);
}

Result<std::optional<model::AesKey>> Keychain::cached_key(const base::Uuid& id) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->keys.find(id);
  if (it == state_->keys.end()) return std::optional<model::AesKey>();
  return std::optional<model::AesKey>(it->second);
}

Result<void> Keychain::cache_key(const base::Uuid& id, const model::AesKey& key) const {
  std::unique_lock lock(state_->mu);
  auto [it, inserted] = state_->keys.try_emplace(id, key);
  if (!inserted) {
    // try_emplace leaves an existing entry as it was, so the old key is wiped here before the new
    // one is written over it.
    OPENSSL_cleanse(it->second.data(), it->second.size());
    it->second = key;
  }
  return {};
}

}  // namespace ks::core
