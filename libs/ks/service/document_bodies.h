#pragma once
// What a command checks before it changes a document, and the tidying after a run of writes.
//
//   if (auto ok = check_document_writable(core, id); !ok) ...   // before an editor opens
//   ... write_document(core, id, content) several times ...
//   drop_replaced_bodies(core, id);   // the bodies the writes replaced go
//
// All of these block; call them from any thread that holds no transaction of the same core.
#include "base/uuid.h"
#include "ks/model/digest.h"
#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
struct PendingDocWrite;
}

namespace ks::service {

// Whether a write of the document `id` (a link's target, one step, as writes go) would be
// allowed by this account's access to it: InsufficientPermission for a document shared with
// it read-only, FileNonexistent or FileNotDocument as a write would fail. Writes nothing.
Result<void> check_document_writable(const core::Ks& core, const base::Uuid& id);

// Removes the stored bodies of the document `id` (a link's target, one step) that neither the
// last-synced nor the local metadata names any more, as the clean-up after a sync would; files
// that are not complete document files (pending writes) stay. Decided under the write lock, after
// catching up with other processes, so a body another writer is about to name is never taken.
Result<void> drop_replaced_bodies(const core::Ks& core, const base::Uuid& id);

// Takes back the body of a new file whose metadata was never committed: the pending file, or
// the body it became when `moved` into place. Only its writer knows the fresh id, so nothing
// else can name the body. A failure is logged and ignored.
void remove_unnamed_body(const core::Ks& core, const base::Uuid& id, const model::Hmac& hmac,
                         const core::PendingDocWrite& pending, bool moved);

}  // namespace ks::service
