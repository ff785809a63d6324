#pragma once
// Typed symmetric encryption: a value is encrypted as its fixed-width encoding, never as its
// in-memory form, and decrypted back as the type it was encrypted as.
//
//   Result<AESEncrypted<AesKey>> wrapped = aes_encrypt(parent_key, file_key);   // 48-byte value
//   Result<AesKey> again = aes_decrypt(parent_key, *wrapped);
//
// Plaintexts: a 32-byte key is its 32 bytes; content (base::Bytes) and texts (std::string) are an
// 8-byte length and the bytes.
#include <openssl/crypto.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/bytes.h"
#include "base/reflect.h"
#include "ks/encoding/fixed.h"
#include "ks/model/aes_gcm.h"
#include "ks/model/errors.h"

namespace ks::model {

// `T` names the plaintext type and is encoded as nothing.
template <class T>
struct AESEncrypted {
  base::Bytes value;  // ciphertext, then the 16-byte tag
  base::Bytes nonce;  // 12 bytes for every value this system makes

  static constexpr std::string_view kName = "AESEncrypted";
  static constexpr auto fields() {
    return std::tuple{base::field("value", &AESEncrypted::value),
                      base::field("nonce", &AESEncrypted::nonce)};
  }
  // Equal values, then equal nonces.
  bool operator==(const AESEncrypted&) const = default;
};

template <class T>
Result<AESEncrypted<T>> aes_encrypt(const AesKey& key, const T& value,
                                    std::source_location loc = std::source_location::current()) {
  AesNonce nonce = new_aes_nonce();
  std::string why;
  std::optional<base::Bytes> sealed;
  if constexpr (std::is_same_v<T, base::Bytes>) {
    // Document content can be large: its fixed-width form (8-byte length, then the bytes) is
    // sealed in two parts rather than copied into one buffer first.
    base::Bytes prefix;
    ks::encoding::FixedWriter(prefix).write_len(value.size());
    sealed = aes_gcm_seal(key, nonce, {base::ByteView(prefix), base::ByteView(value)}, &why);
  } else {
    base::Bytes plaintext = ks::encoding::encode_fixed(value);
    sealed = aes_gcm_seal(key, nonce, plaintext, &why);
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
  }
  if (!sealed) return std::unexpected(ks::detail::located_unexpected(loc, why));
  return AESEncrypted<T>{std::move(*sealed), base::Bytes(nonce.begin(), nonce.end())};
}

// A nonce that is not 12 bytes, a wrong key and altered bytes are all Crypto(Decryption); a
// plaintext that does not decode as T is Unexpected. Bytes after the value are ignored.
template <class T>
Result<T> aes_decrypt(const AesKey& key, const AESEncrypted<T>& encrypted,
                      std::source_location loc = std::source_location::current()) {
  auto plaintext = aes_gcm_open(key, encrypted.nonce, encrypted.value);
  if (!plaintext) return ks::fail(KsErrKind::crypto(CryptoError::Decryption));
  auto value = ks::encoding::decode_fixed<T>(*plaintext);
  OPENSSL_cleanse(plaintext->data(), plaintext->size());
  return ks::unexpected_error(std::move(value), loc);
}

}  // namespace ks::model
