#pragma once
// The core's in-memory cache of secrets: the signed-in account, its public key and the keys of
// files already decrypted. One per core handle (a second core in the same process, as the drive
// opens, has its own); copies of a Keychain share the same contents. Nothing here reaches the
// disk: the account lives in the database, file keys are derived again in every process.
//
// The account and public key are written once and never replaced (the client has no sign-out);
// file keys only accumulate.
#include <memory>
#include <optional>

#include "base/uuid.h"
#include "ks/model/account.h"
#include "ks/model/aes_gcm.h"
#include "ks/model/errors.h"
#include "ks/model/public_key.h"

namespace ks::core {

class Keychain {
 public:
  // Both cells set from `account` when there is one, else both empty; no file keys.
  static Keychain from_account(const model::Account* account);

  // Stores the account, then its public key. AccountExists when an account is already held (the
  // held one stays and `account` is dropped). Never waits for another store.
  Result<void> cache_account(model::Account account) const;
  // The held account; AccountNonexistent when none is. Lives as long as any copy of the keychain.
  Result<const model::Account*> cached_account() const;
  // AccountNonexistent when none is held (also briefly while cache_account is between its steps).
  Result<model::PublicKey> cached_public_key() const;

  Result<bool> contains_key(const base::Uuid& id) const;
  // Nothing when no key is held for `id`; a copy otherwise.
  Result<std::optional<model::AesKey>> cached_key(const base::Uuid& id) const;
  // Replaces a key already held for `id`.
  Result<void> cache_key(const base::Uuid& id, const model::AesKey& key) const;

 private:
  struct State;
  explicit Keychain(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ks::core
