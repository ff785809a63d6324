/*
 * Encodes a name once, takes the HMAC of that encoding under one key and seals it with AES-GCM
 * under the other. Reading back needs only the sealing key.
 */
#include "ks/model/secret_filename.h"

#include <openssl/crypto.h>

#include <utility>

namespace ks::model {

Result<SecretFileName> encrypt_file_name(std::string_view name, const AesKey& key,
                                         const AesKey& parent_key, std::source_location loc) {
  // One encoding is both the HMAC input and the plaintext, length prefix included.
  base::Bytes encoded = ks::encoding::encode_fixed(std::string(name));
  auto hmac = hmac_sha256(parent_key, {encoded});
  if (!hmac) {
    OPENSSL_cleanse(encoded.data(), encoded.size());
    return std::unexpected(ks::detail::located_unexpected(loc, "HMAC refused its key"));
  }
  // A fresh nonce for each call keeps equal names under one key from giving equal ciphertexts. It
  // is returned beside the value because opening needs it.
  AesNonce nonce = new_aes_nonce();
  std::string why;
  auto sealed = aes_gcm_seal(key, nonce, encoded, &why);
  OPENSSL_cleanse(encoded.data(), encoded.size());
  if (!sealed) return std::unexpected(ks::detail::located_unexpected(loc, why));
  return SecretFileName{{std::move(*sealed), base::Bytes(nonce.begin(), nonce.end())}, *hmac};
}

Result<std::string> decrypt_file_name(const SecretFileName& name, const AesKey& key,
                                      std::source_location loc) {
  return aes_decrypt(key, name.encrypted_value, loc);
}

}  // namespace ks::model
