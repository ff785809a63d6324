#pragma once
// Bringing one version of a document's encrypted body from the server into the local store.

#include <functional>
#include <optional>

#include "base/uuid.h"
#include "ks/io/docs.h"
#include "ks/model/errors.h"
#include "ks/model/meta.h"

namespace ks {
struct Ks;
}

namespace ks::io::network {

// Looks at a fetched body before it is stored; an error keeps the body out of the store and
// ends the fetch with that error. Readers use it to compare the body's HMAC with the metadata's.
using FetchedBodyCheck = std::function<Result<void>(const EncryptedDocument&)>;

// Nothing when the store already holds (id, hmac); otherwise the body that was fetched and
// stored under that pair.
Result<std::optional<EncryptedDocument>> fetch_doc(const Ks& core, const base::Uuid& id,
                                                   const model::Hmac& hmac,
                                                   const FetchedBodyCheck& check = {});

}  // namespace ks::io::network
