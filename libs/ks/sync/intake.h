#pragma once
// What a pull takes in of the server's metadata changes: "/get-updates-v2" from the recorded
// version, then, of the files it names, those this device can place and trusts.
//
//   auto r = fetch_updates(core, context);  // remote_changes, as_of_version, new_root
//
// A received file is left out when its signature does not verify under the key it names, or when
// that key could not have written it: it must be the file's owner or hold a write grant on the
// file or a folder above it (a grant withdrawn since still counts, for what was signed while it
// stood). Each refusal is logged with the file's id and the pull goes on without it. Of the
// trusted files, one is taken when its parent is known (received or last-synced), its document
// is known (an attachments folder), it is deleted, or it is shared with this account; files
// equal to their last-synced value are dropped. When no root is recorded, the first taken file
// that is its own parent is the root.
//
// Nothing is written: the database is only read, after the reply has arrived.
#include <span>
#include <vector>

#include "ks/core/db_records.h"
#include "ks/model/errors.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"

namespace ks::core {
struct Ks;
struct SyncContext;
}  // namespace ks::core

namespace ks::sync {

Result<void> fetch_updates(const core::Ks& ks, core::SyncContext& context);

struct IntakeResult {
  std::vector<model::SignedMeta> accepted;
  // Refused for their signature or their signer, in the server's order.
  std::vector<base::Uuid> untrusted;
};

// The filter over the last-synced table and one reply, for `account`; unchanged files are not
// dropped here.
Result<IntakeResult> accept_remote(const core::MetadataTable& base,
                                   std::span<const model::SignedMeta> received,
                                   const model::PublicKey& account);

}  // namespace ks::sync
