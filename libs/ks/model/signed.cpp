#include "ks/model/signed.h"

#include <secp256k1.h>

#include <chrono>

#include "ks/model/secp_context.h"

namespace ks::model {

std::int64_t get_time() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  // Truncation towards zero on both sides of the epoch: a clock 5.7 ms before it reads -5.
  return duration_cast<milliseconds>(since).count();
}

Result<base::Bytes> sign_digest(const SecretKey& secret_key, const Sha256& digest) {
  secp256k1_ecdsa_signature sig;
  // A null nonce function is the library's RFC 6979 (HMAC-SHA256) derivation.
  if (!secp256k1_ecdsa_sign(secp_context(), &sig, digest.data(), secret_key.bytes().data(), nullptr,
                            nullptr)) {
    return ks::fail(
        KsErrKind::sign(SignatureError::signature_parse_error(Secp256k1Error::InvalidSecretKey)));
  }
  // The library already makes s low; normalising again keeps that a property of this code.
  secp256k1_ecdsa_signature_normalize(secp_context(), &sig, &sig);
  base::Bytes out(kSignatureSize);
  secp256k1_ecdsa_signature_serialize_compact(secp_context(), out.data(), &sig);
  return out;
}

Result<void> verify_digest(const PublicKey& public_key, base::ByteView signature,
                           const Sha256& digest) {
  auto parse_error = [](Secp256k1Error e) {
    return ks::fail(KsErrKind::sign(SignatureError::signature_parse_error(e)));
  };
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_parse(secp_context(), &point, public_key.bytes().data(),
                                 public_key.bytes().size())) {
    return parse_error(Secp256k1Error::InvalidPublicKey);
  }
  secp256k1_ecdsa_signature sig;
  if (signature.size() != kSignatureSize ||
      !secp256k1_ecdsa_signature_parse_compact(secp_context(), &sig, signature.data())) {
    return parse_error(Secp256k1Error::InvalidSignature);
  }
  if (!secp256k1_ecdsa_verify(secp_context(), &sig, digest.data(), &point)) {
    return ks::fail(KsErrKind::sign(SignatureError::signature_invalid()));
  }
  return {};
}

}  // namespace ks::model
