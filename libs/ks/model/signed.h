#pragma once
// Signed values: what the client asserts to the server (every metadata record, every request
// body) travels as an ECSigned. The signed bytes are the fixed-width encoding of
// Timestamped {value, timestamp}; their SHA-256 is signed with ECDSA over secp256k1 (RFC 6979
// nonces, low s, 64-byte compact r||s). The signer's public key travels inside the value.
//
//   auto s = sign(account.private_key, pk, request, get_time);
//   if (auto ok = verify(*s); !ok) ...                          // Sign(SignatureInvalid)
#include <concepts>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/bytes.h"
#include "base/reflect.h"
#include "ks/encoding/fixed.h"
#include "ks/model/digest.h"
#include "ks/model/errors.h"
#include "ks/model/public_key.h"
#include "ks/model/secret_key.h"

namespace ks::model {

template <class T>
struct Timestamped {
  T value{};
  // Milliseconds since the Unix epoch, negative before it.
  std::int64_t timestamp = 0;

  static constexpr std::string_view kName = "Timestamped";
  static constexpr auto fields() {
    return std::tuple{base::field("value", &Timestamped::value),
                      base::field("timestamp", &Timestamped::timestamp)};
  }
};

inline constexpr std::size_t kSignatureSize = 64;

template <class T>
struct ECSigned {
  Timestamped<T> timestamped_value;
  // Compact r||s. A byte list, not an array: it carries its length in every encoding.
  base::Bytes signature;
  PublicKey public_key;

  static constexpr std::string_view kName = "ECSigned";
  static constexpr auto fields() {
    return std::tuple{base::field("timestamped_value", &ECSigned::timestamped_value),
                      base::field("signature", &ECSigned::signature),
                      base::field("public_key", &ECSigned::public_key)};
  }
};

// The system clock in milliseconds since the epoch: whole seconds times 1000 plus the
// sub-second part's whole milliseconds (before 1970 the negative distance to the epoch).
std::int64_t get_time();

// The signature of a 32-byte digest. Sign(SignatureParseError(InvalidSecretKey)) for the zero
// key, which the curve refuses.
Result<base::Bytes> sign_digest(const SecretKey& secret_key, const Sha256& digest);

// Sign(SignatureParseError(InvalidPublicKey | InvalidSignature)) when the key or the signature
// bytes cannot be read (a signature must be 64 bytes with r and s below the group order);
// Sign(SignatureInvalid) when they can but do not match the digest. A high s does not verify:
// every signature of this system has a low s.
Result<void> verify_digest(const PublicKey& public_key, base::ByteView signature,
                           const Sha256& digest);

// `public_key` is stored as passed in; callers pass the key of `secret_key`.
template <class T, std::invocable Clock>
Result<ECSigned<T>> sign(const SecretKey& secret_key, const PublicKey& public_key, T value,
                         Clock&& clock) {
  Timestamped<T> stamped{std::move(value), static_cast<std::int64_t>(clock())};
  auto signature = sign_digest(secret_key, sha256(ks::encoding::encode_fixed(stamped)));
  if (!signature) return std::unexpected(std::move(signature.error()));
  return ECSigned<T>{std::move(stamped), std::move(*signature), public_key};
}

// Checks that `signed_value.signature` is the embedded public key's signature over the same
// signed bytes that `sign` hashed. With `expected_signer`, a valid signature by anyone else is
// Sign(WrongPublicKey).
template <class T>
Result<void> verify(const ECSigned<T>& signed_value,
                    const std::optional<PublicKey>& expected_signer = std::nullopt) {
  if (expected_signer && *expected_signer != signed_value.public_key) {
    return ks::fail(KsErrKind::sign(SignatureError::wrong_public_key()));
  }
  return verify_digest(signed_value.public_key, signed_value.signature,
                       sha256(ks::encoding::encode_fixed(signed_value.timestamped_value)));
}

}  // namespace ks::model
