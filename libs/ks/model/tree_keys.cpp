/*
 * Wraps a key for another account and unwraps it under the secret both share. The sender combines
 * its private key with `other`, the recipient its own with `encrypted_by`, and both arrive at the
 * same AES key.
 */
#include "ks/model/tree_keys.h"

namespace ks::model {

Result<AesKey> decrypt_user_access_key(const UserAccessInfo& entry, const Account& account) {
  auto shared = shared_aes_key(account.private_key, entry.encrypted_by);
  if (!shared) return std::unexpected(std::move(shared.error()));
  return aes_decrypt(*shared, entry.access_key);
}

// `own` is stored as passed and takes no part in the wrapping, so it must belong to
// account.private_key.
Result<UserAccessInfo> new_user_access_info(const Account& account, const PublicKey& own,
                                            const PublicKey& other, const AesKey& key,
                                            UserAccessMode mode) {
  auto shared = shared_aes_key(account.private_key, other);
  if (!shared) return std::unexpected(std::move(shared.error()));
  auto wrapped = aes_encrypt(*shared, key);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return UserAccessInfo{mode, own, other, std::move(*wrapped), false};
}

}  // namespace ks::model
