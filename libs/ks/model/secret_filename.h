#pragma once
// File names never leave the client in clear. A name is encrypted under the file's own key and
// carries an HMAC keyed with the parent's key: siblings share that key, so equal names under one
// folder have equal HMACs, and path conflicts are found without decrypting anything.
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>

#include "base/reflect.h"
#include "ks/model/aes_gcm.h"
#include "ks/model/digest.h"
#include "ks/model/errors.h"
#include "ks/model/symkey.h"

namespace ks::model {

struct SecretFileName {
  AESEncrypted<std::string> encrypted_value;
  // HMAC-SHA256 of the encoded name (8-byte length, UTF-8 bytes) under the parent's key.
  Hmac hmac{};

  static constexpr std::string_view kName = "SecretFileName";
  static constexpr auto fields() {
    return std::tuple{base::field("encrypted_value", &SecretFileName::encrypted_value),
                      base::field("hmac", &SecretFileName::hmac)};
  }
  bool operator==(const SecretFileName&) const = default;
};

// `key` encrypts, `parent_key` keys the HMAC; for a root both are the root's key.
Result<SecretFileName> encrypt_file_name(
    std::string_view name, const AesKey& key, const AesKey& parent_key,
    std::source_location loc = std::source_location::current());

// Crypto(Decryption) under a wrong key. The HMAC is not checked: it names, it does not protect.
Result<std::string> decrypt_file_name(const SecretFileName& name, const AesKey& key,
                                      std::source_location loc = std::source_location::current());

}  // namespace ks::model
