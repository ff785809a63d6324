/*
 * Turns one side's secret key and the other side's public key into an AES key. The inner function
 * checks the scalar, parses the point and then multiplies, stopping at the first failure with a
 * plain error code; the outer one attaches the caller's source location to that code.
 */
#include "ks/model/shared_key.h"

#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <expected>

#include "ks/model/secp_context.h"

namespace ks::model {
namespace {

std::expected<AesKey, Secp256k1Error> ecdh(const SecretKey& private_key,
                                           const PublicKey& public_key) {
  // Runs before the public key is parsed, so two bad inputs together report InvalidSecretKey.
  if (!secp256k1_ec_seckey_verify(secp_context(), private_key.bytes().data())) {
    return std::unexpected(Secp256k1Error::InvalidSecretKey);
  }
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_parse(secp_context(), &point, public_key.bytes().data(),
                                 public_key.bytes().size())) {
    return std::unexpected(Secp256k1Error::InvalidPublicKey);
  }
  AesKey out{};
  // The library's default hash is exactly the rule: SHA-256 over the compressed point.
  if (!secp256k1_ecdh(secp_context(), out.data(), &point, private_key.bytes().data(), nullptr,
                      nullptr)) {
    return std::unexpected(Secp256k1Error::InvalidSecretKey);
  }
  return out;
}

}  // namespace

Result<AesKey> shared_aes_key(const SecretKey& private_key, const PublicKey& public_key,
                              std::source_location loc) {
  return ks::unexpected_error(ecdh(private_key, public_key), loc);
}

}  // namespace ks::model
