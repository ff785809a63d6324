#pragma once
// Bringing one version of a document's encrypted body from the server into the local store, and
// the synchronisation's bounded stage that brings many.
//
//   auto body = fetch_doc(core, id, hmac, [&](const EncryptedDocument& d) { return check(d); });
//   auto ids = fetch_docs(core, {{id1, hmac1, {}}, {id2, hmac2, {}}});   // the pull's stage
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "base/uuid.h"
#include "ks/core/docs.h"
#include "ks/model/errors.h"
#include "ks/model/meta.h"

namespace ks::core {
struct Ks;
}

namespace ks::net {

// Looks at a fetched body before it is stored; an error keeps the body out of the store and
// ends the fetch with that error. Readers use it to compare the body's HMAC with the metadata's.
using FetchedBodyCheck = std::function<Result<void>(const core::EncryptedDocument&)>;

// Nothing when the store already holds (id, hmac): no event, no account, no request. Otherwise
// PullingDocument(id, true), the request, the check, the store, PullingDocument(id, false), and
// the body that was stored under that pair. A failure after the first event sends no second
// one; nothing is stored under the version's name unless every step before the store passed.
Result<std::optional<core::EncryptedDocument>> fetch_doc(const core::Ks& core, const base::Uuid& id,
                                                         const model::Hmac& hmac,
                                                         const FetchedBodyCheck& check = {});

struct DocFetch {
  base::Uuid id;
  model::Hmac hmac{};
  FetchedBodyCheck check;
};

// The processors the system reports; 4 when it reports none.
std::size_t fetch_limit();

// Runs fetch_doc for every entry, at most `limit` at a time, and yields every entry's id (also
// of versions that were already stored), in entry order. The first failure ends the stage with
// its error: fetches in flight are abandoned, entries not yet started are not fetched, versions
// stored before stay stored.
Result<std::vector<base::Uuid>> fetch_docs(const core::Ks& core,
                                           const std::vector<DocFetch>& entries,
                                           std::size_t limit = fetch_limit());

}  // namespace ks::net
