/*
 * Works out which document bodies the merge will read and downloads them before the pull's write
 * transaction opens. The choice compares three HMACs per document: the last-synced one in the base
 * table, the one in the local view and the one in the base with the pull's changes staged over it.
 * The context must already hold the intake's `remote_changes`; the ids fetched are appended to it,
 * and `announce_pull` later raises an event for each.
 */
#include "ks/sync/pull_docs.h"

#include <set>
#include <utility>

#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/model/document_content.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/tree_shape.h"
#include "ks/service/files_frame.h"
#include "ks/sync/merge_views.h"

namespace ks::sync {

namespace m = model;
using base::Uuid;

Result<std::vector<net::DocFetch>> choose_pull_docs(const core::Ks& ks,
                                                    const core::SyncContext& context,
                                                    const std::set<Uuid>* listed) {
  auto tx = core::ro_transaction(ks);
  const auto& base = tx->table<core::kBaseMetadata>();
  const auto& local = tx->table<core::kLocalMetadata>();

  // Documents whose content changed here: a local record that only renames or moves keeps the
  // synced HMAC and is left out, as is a file with no last-synced record.
  tree::IdSet edited;
  {
    auto view = service::local_view(tx.db());
    for (const auto& id : local.keys()) {
      const m::SignedMeta* synced = base.get(id);
      if (!synced) continue;
      const m::SignedMeta* current = view.maybe_find(id);
      if (!current) return fail(KsErrKind::FileNonexistent);
      const auto& h = m::meta_doc_hmac(tree::meta_of(*current));
      if (h && h != m::meta_doc_hmac(tree::meta_of(*synced))) edited.insert(id);
    }
  }

  // Staged over the base and not the local table, so that keys and deletions are judged without
  // this device's unpushed changes.
  RemoteView remote(tree::stage(tree::CoreTree(&base), tree::MetaList(context.remote_changes)));
  auto keychain = ks.keychain;
  std::vector<net::DocFetch> queue;
  tree::IdSet queued;
  auto push = [&](const Uuid& id, const m::Hmac& hmac) -> Result<void> {
    auto key = tree::decrypt_key(remote, id, keychain);
    if (!key) return std::unexpected(std::move(key.error()));
    // The check runs during the download, after this function's transaction and tree are gone, so
    // it holds its own copies of the key and HMAC.
    net::FetchedBodyCheck check = [key = *key,
                                           hmac](const m::EncryptedDocument& body) -> Result<void> {
      auto content = m::decrypt_checked_document(key, body, hmac);
      if (!content) return std::unexpected(std::move(content.error()));
      return {};
    };
    queue.push_back(net::DocFetch{id, hmac, std::move(check)});
    queued.insert(id);
    return {};
  };

  for (const auto& change : context.remote_changes) {
    const Uuid& id = tree::signed_id(change);
    auto deleted = tree::is_deleted(remote, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    const m::SignedMeta* now = remote.maybe_find(id);
    if (!now) return fail(KsErrKind::FileNonexistent);
    // Deleted here only by a folder above it, in a file the server still lists: the folder
    // may be one that leaves this device's view in this pull (moved out of sight before it was
    // deleted), and the prune then keeps the file, whose edit the merge makes against the
    // server's version. The server lists it, so it hands out its bodies.
    if (*deleted && (m::meta_is_deleted(tree::meta_of(*now)) || !edited.contains(id) || !listed ||
                     !listed->contains(id)))
      continue;
    const auto& r = m::meta_doc_hmac(tree::meta_of(*now));
    if (!r) continue;
    const m::SignedMeta* synced = base.get(id);
    const std::optional<m::Hmac> b =
        synced ? m::meta_doc_hmac(tree::meta_of(*synced)) : std::optional<m::Hmac>{};
    // Equal HMACs mean the pull changed only other metadata, so there is no body to fetch.
    if (b == r) continue;
    if (b && ks.docs.doc_file_exists(id, *b) && !ks.docs.doc_file_exists(id, *r)) {
      if (auto q = push(id, *r); !q) return std::unexpected(q.error());
    }
    // Reached with nothing queued when, say, neither version is stored: an edited document then
    // queues `b` and `r`, two entries under one id, while an unedited one queues none.
    if (edited.contains(id) && !queued.contains(id)) {
      if (b && !ks.docs.doc_file_exists(id, *b)) {
        if (auto q = push(id, *b); !q) return std::unexpected(q.error());
      }
      if (auto q = push(id, *r); !q) return std::unexpected(q.error());
    }
  }
  return queue;
}

Result<void> fetch_pull_docs(const core::Ks& ks, core::SyncContext& context,
                             const std::set<Uuid>* listed) {
  auto queue = choose_pull_docs(ks, context, listed);
  if (!queue) return std::unexpected(std::move(queue.error()));
  if (queue->empty()) return {};
  auto fetched = net::fetch_docs(ks, *queue);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // Reached only when the whole fetch succeeded; a failure leaves `fetched_docs` as it was.
  context.fetched_docs.insert(context.fetched_docs.end(), fetched->begin(), fetched->end());
  return {};
}

}  // namespace ks::sync
