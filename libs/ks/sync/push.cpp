#include "ks/sync/push.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "ks/api/error_convert.h"
#include "ks/core/docs.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/core/valid_tree.h"
#include "ks/diag/logging.h"
#include "ks/encoding/fixed.h"
#include "ks/net/doc_fetch.h"
#include "ks/net/endpoints.h"
#include "ks/net/request_limit.h"
#include "ks/runtime/fatal.h"
#include "ks/runtime/parallel_map.h"
#include "ks/service/files_frame.h"
#include "ks/sync/prune.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/edits.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_shape.h"
#include "os/memory.h"

namespace ks::sync {

namespace {

namespace m = model;
using diag::Level;

// The server keeps the document fields of a file until its body arrives with them.
m::Meta with_doc_fields_of(m::Meta meta, const m::Meta* source) {
  m::meta_doc_hmac(meta) = source ? m::meta_doc_hmac(*source) : std::nullopt;
  m::meta_doc_size(meta) = source ? m::meta_doc_size(*source) : std::nullopt;
  return meta;
}

}  // namespace

Result<void> record_pushed(const core::Ks& ks, std::vector<m::SignedMeta> pushed,
                           std::size_t batch) {
  return record_pushed_each(
      ks, pushed.size(), [&](std::size_t i) { return std::move(pushed[i]); }, batch);
}

Result<void> record_pushed_each(const core::Ks& ks, std::size_t count,
                                const std::function<m::SignedMeta(std::size_t)>& pushed,
                                std::size_t batch) {
  batch = std::max<std::size_t>(batch, 1);
  for (std::size_t from = 0;; from += batch) {
    const std::size_t to = std::min(count, from + batch);
    std::vector<m::SignedMeta> part;
    part.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) part.push_back(pushed(i));
    auto tx = core::rw_transaction(ks);
    if (!tx) return std::unexpected(std::move(tx.error()));
    // Recording moves values between the two tables and leaves the local view value for value as
    // it found it (promote_pushed_files), so a tree known valid when the batch began is known
    // valid after it, and the next sync with nothing to do takes no whole check. Asked of the
    // mark alone: the index of the tree that a change takes (known_tree) costs a pass over it.
    const auto user = ks.keychain.cached_public_key();
    const bool vouched = user && core::tree_vouched(tx->db(), *user);
    auto promoted = promote_pushed_files((*tx)->table<core::kBaseMetadata>(),
                                         (*tx)->table<core::kLocalMetadata>(), part,
                                         to == count);
    if (!promoted) {
      // What the server accepted is the server's now; keep what was written of it.
      (void)tx->commit();
      return promoted;
    }
    if (vouched) tx->tree_left_valid(tree::KnownValidTree{*user});
    if (auto r = tx->commit(); !r) return r;
    if (to == count) return {};
  }
}

namespace {

// One body's change, held from its signing until its turn: a first sync holds every document's
// change at once, and a decoded record costs about three times its encoding in separate
// allocations. `old` is the last-synced value, encoded; the new value is that record with the
// document fields of the local one, signed: only what it changes of `old` is kept, and it is made
// whole again for its request and its recording.
struct DocUpload {
  base::Bytes old;
  std::optional<m::Hmac> doc_hmac;
  std::optional<std::uint64_t> doc_size;
  std::int64_t timestamp = 0;
  base::Bytes signature;
  m::PublicKey signer;
  base::Uuid id;
};

m::SignedMeta decoded(const base::Bytes& bytes) {
  auto meta = encoding::decode_fixed<m::SignedMeta>(bytes);
  // Bytes this process encoded a moment ago.
  if (!meta) runtime::fatal("a signed record encoded for its upload does not decode");
  return std::move(*meta);
}

// The last-synced metadata with the document fields of the upload: what is signed for it.
m::Meta upload_meta(const base::Bytes& old, const std::optional<m::Hmac>& doc_hmac,
                    const std::optional<std::uint64_t>& doc_size) {
  m::Meta meta = std::move(decoded(old).timestamped_value.value);
  m::meta_doc_hmac(meta) = doc_hmac;
  m::meta_doc_size(meta) = doc_size;
  return meta;
}

// The upload's new value, signed, bit for bit the record its signature was made over.
m::SignedMeta next_of(const DocUpload& u) {
  return m::SignedMeta{
      m::Timestamped<m::Meta>{upload_meta(u.old, u.doc_hmac, u.doc_size), u.timestamp},
      u.signature, u.signer};
}

// What a body's request adds to it: the file's record before and after the change, the
// signature and the client version. Far more than two records take, unless shared with a
// great many people.
constexpr std::uint64_t kBodyWrapBytes = 64ull << 10;

// Whether the stored body of the version is too large for a request the service takes. A body
// that cannot be found is not: its upload fails as it always did.
bool too_large_to_send(const core::Ks& ks, const base::Uuid& id, const m::Hmac& hmac) {
  std::error_code ec;
  const auto bytes =
      std::filesystem::file_size(core::doc_file_path(ks.docs.writeable_path(), id, hmac), ec);
  return !ec && bytes + kBodyWrapBytes > net::max_request_bytes();
}

// The documents whose local content differs from the last-synced one and is too large to send.
// Their metadata goes as any other (at the last-synced content); the content stays here,
// unchanged, and goes once an edit makes it small enough.
std::vector<base::Uuid> too_large_changes(const core::Ks& ks, service::ReadView& view,
                                          const core::MetadataTable& base,
                                          const core::MetadataTable& local) {
  std::vector<base::Uuid> out;
  for (const auto& id : local.keys()) {
    const m::SignedMeta* current = view.maybe_find(id);
    if (!current) continue;
    const auto& hmac = m::meta_doc_hmac(tree::meta_of(*current));
    if (!hmac) continue;
    const m::SignedMeta* synced = base.get(id);
    if (synced && hmac == m::meta_doc_hmac(tree::meta_of(*synced))) continue;
    if (!too_large_to_send(ks, id, *hmac)) continue;
    // A deleted document's content goes nowhere in any case.
    if (auto deleted = tree::is_deleted(view, id); !deleted || *deleted) continue;
    out.push_back(id);
  }
  return out;
}

}  // namespace

Result<void> sync_push(const core::Ks& ks, std::span<const base::Uuid> held_back) {
  if (auto r = push_metadata(ks, held_back); !r) return r;
  // The upsert's request and lists are gone; the bodies' uploads come next.
  os::release_free_memory();
  return push_docs(ks, net::fetch_limit(), held_back);
}

Result<void> push_metadata(const core::Ks& ks, std::span<const base::Uuid> held_back) {
  const tree::IdSet held(held_back.begin(), held_back.end());
  // The request's list is the one copy of the changes a first sync holds: a list of the unsigned
  // records, one of the signed and one of the last-synced beside it held the account three times
  // over (a change with no last-synced value still holds room for one). Each record is signed in
  // its place, the list comes back from the request once it is encoded, and what the server took
  // is recorded from it.
  std::vector<m::FileDiff> updates;
  {
    auto tx = core::ro_transaction(ks);
    const auto& local = tx->table<core::kLocalMetadata>();
    const auto& base = tx->table<core::kBaseMetadata>();
    auto ids = local.keys();
    std::erase_if(ids, [&](const base::Uuid& id) { return held.contains(id); });
    updates.reserve(ids.size());
    for (const auto& id : ids) {
      const m::SignedMeta* change = local.get(id);
      if (!change) return fail(KsErrKind::FileNonexistent);
      const m::SignedMeta* synced = base.get(id);
      m::FileDiff& diff = updates.emplace_back();
      if (synced) diff.old = *synced;
      diff.new_.timestamped_value.value =
          with_doc_fields_of(tree::meta_of(*change), synced ? &tree::meta_of(*synced) : nullptr);
    }
  }
  // One signature is most of what a changed file costs the client; they need no transaction and
  // nothing of each other, so they run on the workers, each into its own place. The first
  // failure (by position) is returned.
  {
    std::vector<std::size_t> at(updates.size());
    std::iota(at.begin(), at.end(), std::size_t{0});
    auto signed_all =
        runtime::try_parallel_map(at, net::fetch_limit(), [&](std::size_t i) -> Result<bool> {
          m::SignedMeta& next = updates[i].new_;
          auto s = tree::sign_meta(std::move(next.timestamped_value.value), ks.keychain);
          if (!s) return std::unexpected(std::move(s.error()));
          next = std::move(*s);
          return true;
        });
    if (!signed_all) return std::unexpected(std::move(signed_all.error()));
  }
  // The request is encoded twice over beside the list (once for its signature, once to be sent),
  // into new pages: what the merge and the signing freed goes back first.
  os::release_free_memory();
  if (!updates.empty()) {
    auto account = ks.keychain.cached_account();
    if (!account) return std::unexpected(std::move(account.error()));
    auto sent = net::send_file_metadata_keeping(ks.client, **account, updates);
    if (!sent) {
      return std::unexpected(api::ks_err_from_api_error<api::Route::UpsertFileMetadataV2>(
          std::move(sent.error())));
    }
  }
  return record_pushed_each(ks, updates.size(), [&](std::size_t i) {
    updates[i].old.reset();
    return std::move(updates[i].new_);
  });
}

namespace {

// The server's answer to one body, read from the store under the id and HMAC of the change's
// new value.
Result<net::RequestResult<api::ChangeDocRoute>> send_body(const core::Ks& ks, m::FileDiff diff) {
  const m::Meta& next = tree::meta_of(diff.new_);
  const base::Uuid id = m::meta_id(next);
  const auto& hmac = m::meta_doc_hmac(next);
  if (!hmac) return fail(KsErrKind::FileNonexistent);
  auto body = ks.docs.get_doc_file(id, *hmac);
  if (!body) return std::unexpected(std::move(body.error()));
  auto account = ks.keychain.cached_account();
  if (!account) return std::unexpected(std::move(account.error()));
  return net::send_document_content(ks.client, **account, std::move(diff), std::move(*body));
}

// The server deleted the document, or a folder above it that this device may not see.
bool refused_as_deleted(const net::RequestResult<api::ChangeDocRoute>& sent) {
  if (sent) return false;
  const auto* e = sent.error().endpoint_error();
  return e && *e == api::ChangeDocError::DocumentDeleted;
}

}  // namespace

Result<base::Uuid> push_document(const core::Ks& ks, m::FileDiff diff) {
  const base::Uuid id = tree::signed_id(diff.new_);
  auto sent = send_body(ks, std::move(diff));
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (!*sent) {
    return std::unexpected(api::ks_err_from_api_error<api::Route::ChangeDocumentContentV2>(
        std::move(sent->error())));
  }
  return id;
}

Result<void> push_docs(const core::Ks& ks) {
  return push_docs(ks, net::fetch_limit());
}

Result<void> push_docs(const core::Ks& ks, std::size_t limit,
                       std::span<const base::Uuid> held_back) {
  const tree::IdSet held(held_back.begin(), held_back.end());
  std::vector<DocUpload> uploads;
  std::vector<base::Uuid> oversized;
  {
    auto tx = core::ro_transaction(ks);
    const auto held_since = std::chrono::steady_clock::now();
    auto view = service::local_view(tx.db());
    const auto& base = tx->table<core::kBaseMetadata>();
    for (const auto& id : tx->table<core::kLocalMetadata>().keys()) {
      if (held.contains(id)) continue;
      const m::SignedMeta* synced = base.get(id);
      // Created after the metadata push read the table: the next sync sends it whole.
      if (!synced) continue;
      const m::SignedMeta* current = view.maybe_find(id);
      if (!current) return fail(KsErrKind::FileNonexistent);
      const auto& local_hmac = m::meta_doc_hmac(tree::meta_of(*current));
      if (!local_hmac || local_hmac == m::meta_doc_hmac(tree::meta_of(*synced))) continue;
      // The server refuses the body of a deleted document; its content no longer matters.
      auto deleted = tree::is_deleted(view, id);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      if (*deleted) continue;
      // A body the service would refuse would fail this sync and every one after it.
      if (too_large_to_send(ks, id, *local_hmac)) {
        oversized.push_back(id);
        continue;
      }
      const m::Meta& local_meta = tree::meta_of(*current);
      uploads.push_back(DocUpload{encoding::encode_fixed(*synced), m::meta_doc_hmac(local_meta),
                                  m::meta_doc_size(local_meta), 0, {}, {}, id});
    }
    const auto held = std::chrono::steady_clock::now() - held_since;
    if (held > std::chrono::milliseconds(100)) {
      KS_LOG(Level::Warn, kSyncerTarget,
             "sync push_docs held lock for " +
                 core::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(held)));
    }
    for (const auto& id : oversized) {
      // The path is worked out only where the log may show it.
      std::string path;
      if (service::names_in_logs()) {
        auto keychain = ks.keychain;
        auto found = tree::path_of(view, id, keychain);
        path = found ? std::move(*found) : std::string();
      }
      KS_LOG(Level::Warn, kSyncerTarget,
             "document held back: its content is larger than the server takes; it stays on "
             "this device and goes once it is smaller",
             diag::field("id", id), service::name_field("path", path),
             diag::field("limit_bytes", net::max_request_bytes()));
    }
  }
  // Signed on the workers, each record made from its encoding for its signature alone: the
  // account's records are never all decoded at once here.
  struct Signing {
    std::int64_t timestamp = 0;
    base::Bytes signature;
    m::PublicKey signer;
  };
  auto signings = runtime::try_parallel_map(
      uploads, net::fetch_limit(), [&](const DocUpload& u) -> Result<Signing> {
        auto s = tree::sign_meta(upload_meta(u.old, u.doc_hmac, u.doc_size), ks.keychain);
        if (!s) return std::unexpected(std::move(s.error()));
        return Signing{s->timestamped_value.timestamp, std::move(s->signature), s->public_key};
      });
  if (!signings) return std::unexpected(std::move(signings.error()));
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    uploads[i].timestamp = (*signings)[i].timestamp;
    // Copied, not moved: a worker's allocation kept for the whole upload would pin the pages of
    // the worker's heap around it, where the signing's freed scratch lies, for that long.
    const base::Bytes& signature = (*signings)[i].signature;
    uploads[i].signature = base::Bytes(signature.begin(), signature.end());
    uploads[i].signer = (*signings)[i].signer;
    core::sync_progress(ks.events, core::sync_increment::PushingDocument{uploads[i].id, true});
  }
  std::vector<Signing>().swap(*signings);
  // The signing's scratch lies freed in the workers' heaps; the uploads that follow run for
  // long and would hold it resident all the while.
  os::release_free_memory();

  std::mutex mu;
  std::vector<base::Uuid> done;
  std::vector<base::Uuid> deleted;
  std::optional<KsErr> last_error;
  runtime::parallel_map(uploads, std::max<std::size_t>(limit, 1), [&](const DocUpload& u) {
    const base::Uuid id = u.id;
    auto sent = send_body(ks, m::FileDiff{decoded(u.old), next_of(u)});
    // Results count in the order the uploads finish.
    std::lock_guard lock(mu);
    if (!sent) {
      last_error.emplace(std::move(sent.error()));
    } else if (*sent) {
      done.push_back(id);
      core::sync_progress(ks.events, core::sync_increment::PushingDocument{id, false});
    } else if (refused_as_deleted(*sent)) {
      deleted.push_back(id);
    } else {
      last_error.emplace(api::ks_err_from_api_error<api::Route::ChangeDocumentContentV2>(
          std::move(sent->error())));
    }
    return true;
  });

  // Recorded in the order of the list, each value made whole only for its batch.
  {
    const tree::IdSet finished(done.begin(), done.end());
    std::vector<std::size_t> recorded;
    recorded.reserve(finished.size());
    for (std::size_t i = 0; i < uploads.size(); ++i)
      if (finished.contains(uploads[i].id)) recorded.push_back(i);
    auto r = record_pushed_each(ks, recorded.size(), [&](std::size_t i) {
      DocUpload& u = uploads[recorded[i]];
      m::SignedMeta next = next_of(u);
      u = DocUpload{};
      return next;
    });
    std::vector<DocUpload>().swap(uploads);
    if (!r) return r;
  }
  // A deletion this device was never handed (it lies above what it may see) never comes in a
  // pull, so the body would be refused on every sync: the edit goes into a copy of this
  // account's own, and the sync goes on.
  if (!deleted.empty()) {
    KS_LOG(Level::Warn, kSyncerTarget,
           "the server has deleted documents edited here; the edits are kept as copies",
           diag::field("documents", deleted.size()));
    if (auto r = keep_edits_of_deleted(ks, deleted); !r) return std::unexpected(std::move(r.error()));
  }
  if (last_error) return std::unexpected(std::move(*last_error));
  return {};
}

std::size_t too_large_documents(const core::Ks& ks) {
  auto tx = core::ro_transaction(ks);
  auto view = service::local_view(tx.db());
  return too_large_changes(ks, view, tx->table<core::kBaseMetadata>(),
                           tx->table<core::kLocalMetadata>())
      .size();
}

std::string too_large_documents_summary(const core::Ks& ks) {
  const std::size_t n = too_large_documents(ks);
  if (n == 0) return {};
  if (n == 1)
    return "1 document is larger than the server takes and stays on this device until it is "
           "smaller; the log names it";
  return std::to_string(n) +
         " documents are larger than the server takes and stay on this device until they are "
         "smaller; the log names each";
}

}  // namespace ks::sync
