/*
 * Wraps a file key for one user and unwraps it again, each side deriving the same AES key from its
 * own private key and the other's public key.
 */
#include "ks/tree/tree_keys.h"

namespace ks::tree {

Result<model::AesKey> decrypt_user_access_key(const model::UserAccessInfo& entry,
                                              const model::Account& account) {
  // Neither `encrypted_for`, `deleted` nor `mode` is looked at here; the caller picks the grant.
  auto shared = model::shared_aes_key(account.private_key, entry.encrypted_by);
  if (!shared) return std::unexpected(std::move(shared.error()));
  return model::aes_decrypt(*shared, entry.access_key);
}

Result<model::UserAccessInfo> new_user_access_info(const model::Account& account,
                                                   const model::PublicKey& own,
                                                   const model::PublicKey& other,
                                                   const model::AesKey& key,
                                                   model::UserAccessMode mode) {
  auto shared = model::shared_aes_key(account.private_key, other);
  if (!shared) return std::unexpected(std::move(shared.error()));
  auto wrapped = model::aes_encrypt(*shared, key);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  // `own` is stored unchecked and must match account.private_key, or the receiver derives a
  // different shared key and cannot unwrap.
  return model::UserAccessInfo{mode, own, other, std::move(*wrapped), false};
}

}  // namespace ks::tree
