#include "ks/io/network/doc_fetch.h"

#include "ks/ks.h"

namespace ks::io::network {

// Until the request pipeline exists no server can be reached: a version that is not stored
// locally cannot be had.
Result<std::optional<EncryptedDocument>> fetch_doc(const Ks& core, const base::Uuid& id,
                                                   const model::Hmac& hmac,
                                                   const FetchedBodyCheck& /*check*/) {
  if (core.docs.doc_file_exists(id, hmac)) return std::nullopt;
  return fail(KsErrKind::ServerUnreachable);
}

}  // namespace ks::io::network
