#pragma once
// Comparisons of signed metadata as the server makes them: by their exact bytes, since the
// client's `old` is what it received from us, byte for byte.
#include "ks/encoding/fixed.h"
#include "ks/model/meta.h"

namespace server {

inline bool same_bytes(const ks::model::SignedMeta& a, const ks::model::SignedMeta& b) {
  return ks::encoding::encode_fixed(a) == ks::encoding::encode_fixed(b);
}

// `a` and `b` hold the same metadata once `b`'s document fields are taken for `a`'s.
inline bool same_but_document(const ks::model::Meta& a, const ks::model::Meta& b) {
  ks::model::Meta copy = a;
  ks::model::meta_doc_hmac(copy) = ks::model::meta_doc_hmac(b);
  ks::model::meta_doc_size(copy) = ks::model::meta_doc_size(b);
  return ks::encoding::encode_fixed(copy) == ks::encoding::encode_fixed(b);
}

}  // namespace server
