#pragma once
// Request bodies in the binary wire format: the signed bytes of a request value and the envelope
// that carries it. Bodies can be large (metadata lists with their grants, whole documents), so
// the exact size is counted first and the body is written into one buffer of that size.
#include <cstddef>

#include "base/bytes.h"
#include "ks/api/messages.h"
#include "ks/encoding/fixed.h"
#include "ks/model/signed.h"

namespace ks::encoding {

// Timestamp (8), the signature's length (8), the public key (8 + 65) and the version's
// length (8): what every envelope holds besides the value, the signature and the version.
inline constexpr std::size_t kEnvelopeFixedPart = 97;

// What is signed: the encoded value, then its 8-byte timestamp.
template <class T>
base::Bytes signing_bytes(const model::Timestamped<T>& stamped) {
  return encode_fixed(stamped);
}

template <class T>
std::size_t envelope_fixed_size(const api::SignedRequestEnvelope<T>& envelope) {
  const auto& signed_request = envelope.signed_request;
  return kEnvelopeFixedPart + signed_request.signature.size() + envelope.client_version.size() +
         fixed_size(signed_request.timestamped_value.value);
}

// The request body: the signed request (encoded again from its parts, not copied from the
// signed bytes), then the client version.
template <class T>
base::Bytes encode_envelope_fixed(const api::SignedRequestEnvelope<T>& envelope) {
  base::Bytes out;
  FixedWriter w(out);
  w.reserve(envelope_fixed_size(envelope));
  w.write(envelope);
  return out;
}

}  // namespace ks::encoding
