#pragma once
// The push half of a synchronisation: what this device changed goes to the server, and what the
// server accepted becomes the last-synced state.
//
//   sync_push(core);   // push_metadata, then push_docs; the first error ends it
//
// The metadata goes first, in one upsert that holds every file at its last-synced document
// fields; the bodies follow, one document change each, several at a time. Neither phase holds a
// database lock while a request is in flight, and each records only what the server accepted,
// so a push refused half-way loses nothing: the next sync computes everything again from the
// tables. Afterwards the local-changes table holds exactly the files whose value still differs
// from the last-synced one.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "ks/model/errors.h"
#include "ks/model/file_diff.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree.h"

namespace ks::core {
struct Ks;
}

namespace ks::sync {

inline constexpr std::string_view kSyncerTarget = "vo_ra::subscribers::syncer";

// `held_back`: files whose local change stays local for now (see held_back.h); neither phase
// sends anything of them.
Result<void> sync_push(const core::Ks& ks, std::span<const base::Uuid> held_back = {});

// Every local change in one "/upsert-file-metadata-v2", then promoted into the last-synced table.
Result<void> push_metadata(const core::Ks& ks, std::span<const base::Uuid> held_back = {});

// The bodies of the documents whose local HMAC differs from the last-synced one, at most
// `limit` uploads at a time. A document created after the metadata push (no last-synced entry
// yet) and a document deleted here (by its own flag or an ancestor's) are left for a later sync
// rather than failing this one. Uploads that succeeded are recorded even when another failed;
// the error returned is that of the upload that failed last.
Result<void> push_docs(const core::Ks& ks, std::size_t limit,
                       std::span<const base::Uuid> held_back = {});
Result<void> push_docs(const core::Ks& ks);

// A document whose content is larger than the service takes in one request is held back by
// `push_docs` with a warning in the log: its metadata goes as any other, at the last-synced
// content (none for a file never synced), so the server and other devices hold only records
// whose bodies the server has; the content stays here as it is and goes with the first sync
// after an edit makes it small enough. The sync itself succeeds.
// How many local documents are held back so.
std::size_t too_large_documents(const core::Ks& ks);
// One line for a person, as the `sync` command prints it; empty when none is.
std::string too_large_documents_summary(const core::Ks& ks);

// After the server accepted `pushed`: the last-synced table takes every pushed value, and a
// pushed file keeps a local change only where its local value moved on since. In transactions
// of at most `batch` files, as each holds every value it writes several times over until it
// commits (the changes, what an abort restores, the log record), and a first sync of a large
// account in one would hold its whole tree so. The server holds every one already: a stop
// between two leaves the rest unrecorded, as a stop before the first leaves them all, and the
// next pull takes them back. The tables end as one transaction would leave them.
inline constexpr std::size_t kRecordBatch = 4096;
Result<void> record_pushed(const core::Ks& ks, std::vector<model::SignedMeta> pushed,
                           std::size_t batch = kRecordBatch);
// The same for `count` values, the i-th made by `pushed(i)` (once, in order) when its batch
// comes: a caller that holds them in a smaller form decodes only a batch at a time. A value it
// cannot make again (none) is left unrecorded, as a stop before its batch would leave it.
Result<void> record_pushed_each(
    const core::Ks& ks, std::size_t count,
    const std::function<std::optional<model::SignedMeta>(std::size_t)>& pushed,
    std::size_t batch = kRecordBatch);

// What `tree::promote_pushed` does for `pushed`, looking only at its files: the base table takes
// every pushed value, and a pushed file keeps a local change only where its local value moved on
// from what was pushed. A local value that stays as it was is not written again: each write is a
// record in the log, and a first sync would write every file's local record twice for nothing.
// `whole_table` also drops every other local change equal to its last-synced value, as the
// promotion of the whole table does: the last batch of a push asks for it, once, since a batch
// changes no other file's values and that pass over the other files finds the same after the last
// batch as after each. Each batch so costs its own files, where a pass over the whole local table
// per batch made a first sync's recording grow with the square of the account.
template <class Table>
requires tree::WritableMetaTable<Table> Result<void> promote_pushed_files(
    Table& base_table, Table& local_table, const std::vector<model::SignedMeta>& pushed,
    bool whole_table) {
  // The last-synced value of each pushed file without a local change, as it stood before any of
  // the batch was written: it stands in for the local value the file keeps.
  std::vector<std::optional<model::SignedMeta>> before(pushed.size());
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    const base::Uuid id = tree::signed_id(pushed[i]);
    if (local_table.get(id)) continue;
    const model::SignedMeta* synced = base_table.get(id);
    if (!synced) return fail(KsErrKind::FileNonexistent);
    before[i] = *synced;
  }
  for (const auto& p : pushed) {
    auto w = tree::core_tree_insert(base_table, p);
    if (!w) return std::unexpected(std::move(w.error()));
  }
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    const base::Uuid id = tree::signed_id(pushed[i]);
    const model::SignedMeta* synced = base_table.get(id);
    if (const model::SignedMeta* mine = local_table.get(id)) {
      if (synced && *mine == *synced) {
        auto r = tree::core_tree_remove(local_table, id);
        if (!r) return std::unexpected(std::move(r.error()));
      }
      continue;
    }
    // Without a local change the old last-synced value stays only where the push changed it.
    if (!before[i] || (synced && *before[i] == *synced)) continue;
    auto r = tree::core_tree_insert(local_table, std::move(*before[i]));
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (!whole_table) return {};
  auto local = tree::stage(tree::CoreTree(&base_table), tree::CoreTree(&local_table));
  return local.prune_unchanged();
}

// One body, read from the store under the id and HMAC of the change's new value.
Result<base::Uuid> push_document(const core::Ks& ks, model::FileDiff diff);

}  // namespace ks::sync
