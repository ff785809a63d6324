#pragma once
// The key two accounts share: secp256k1 ECDH whose secret is the SHA-256 of the compressed
// shared point (0x02/0x03 by Y's parity, then X). Each side computes it from its own secret key
// and the other's public key; it wraps the file keys of access grants.
#include <source_location>

#include "ks/model/aes_gcm.h"
#include "ks/model/errors.h"
#include "ks/model/public_key.h"
#include "ks/model/secret_key.h"

namespace ks::model {

// Unexpected ("unexpected error at {}:{} InvalidSecretKey") for the zero key, and likewise
// InvalidPublicKey for a value that is no point.
Result<AesKey> shared_aes_key(const SecretKey& private_key, const PublicKey& public_key,
                              std::source_location loc = std::source_location::current());

}  // namespace ks::model
