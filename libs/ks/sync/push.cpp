#include "ks/sync/push.h"

#include <algorithm>
#include <array>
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
#include "ks/model/digest.h"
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

Result<void> record_pushed_each(
    const core::Ks& ks, std::size_t count,
    const std::function<std::optional<m::SignedMeta>(std::size_t)>& pushed, std::size_t batch) {
  batch = std::max<std::size_t>(batch, 1);
  for (std::size_t from = 0;; from += batch) {
    const std::size_t to = std::min(count, from + batch);
    std::vector<m::SignedMeta> part;
    part.reserve(to - from);
    for (std::size_t i = from; i < to; ++i)
      if (auto value = pushed(i)) part.push_back(std::move(*value));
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
// change at once. The last-synced record it changes is not copied (a copy of each, encoded, was
// most of what the uploads held): it stays in the base table, known by the digest of its
// encoding, and is read from there for the signing, the request and the recording. A change whose
// record moved on meanwhile is left for a later sync. The new value is that record with the
// document fields of the local one, signed by this account: only those fields, the timestamp and
// the signature are kept.
struct DocUpload {
  base::Uuid id;
  m::Sha256 old_digest{};
  std::optional<m::Hmac> doc_hmac;
  std::optional<std::uint64_t> doc_size;
  std::int64_t timestamp = 0;
  std::array<std::uint8_t, m::kSignatureSize> signature{};
  bool signed_ = false;
};

m::Sha256 digest_of(const m::SignedMeta& meta) {
  return m::sha256(encoding::encode_fixed(meta));
}

// The upload's last-synced record in `base` when it is still the one listed.
const m::SignedMeta* old_in(const core::MetadataTable& base, const DocUpload& u) {
  const m::SignedMeta* synced = base.get(u.id);
  return synced && digest_of(*synced) == u.old_digest ? synced : nullptr;
}

std::optional<m::SignedMeta> old_of(const core::Ks& ks, const DocUpload& u) {
  auto tx = core::ro_transaction(ks);
  const m::SignedMeta* old = old_in(tx->table<core::kBaseMetadata>(), u);
  return old ? std::optional<m::SignedMeta>(*old) : std::nullopt;
}

// Whether the local record of the upload's document now names another body than the listed one,
// as another process of this device may have written it since: read in a write transaction, the
// one kind that catches up with what other processes appended, and left without a change.
bool local_body_moved_on(const core::Ks& ks, const DocUpload& u) {
  auto tx = core::rw_transaction(ks);
  if (!tx) return false;
  const m::SignedMeta* local = (*tx)->table<core::kLocalMetadata>().get(u.id);
  const bool moved_on = !local || m::meta_doc_hmac(tree::meta_of(*local)) != u.doc_hmac;
  (void)tx->abort();
  return moved_on;
}

// The last-synced metadata with the document fields of the upload: what is signed for it.
m::Meta upload_meta(const m::SignedMeta& old, const DocUpload& u) {
  m::Meta meta = tree::meta_of(old);
  m::meta_doc_hmac(meta) = u.doc_hmac;
  m::meta_doc_size(meta) = u.doc_size;
  return meta;
}

// The upload's new value, signed, bit for bit the record its signature was made over.
m::SignedMeta next_of(const m::SignedMeta& old, const DocUpload& u, const m::PublicKey& signer) {
  return m::SignedMeta{m::Timestamped<m::Meta>{upload_meta(old, u), u.timestamp},
                       base::Bytes(u.signature.begin(), u.signature.end()), signer};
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

namespace {

// How many changes are read and signed at a time: the request's body holds the encoded records,
// and only this many are held decoded beside it.
constexpr std::size_t kSignBatch = 2048;
// Reads of the tables in batches that found them changed between two batches before the push
// reads them under one transaction throughout.
constexpr int kBatchedReadTries = 2;

// Room for every change's bytes in the body, so that its buffer is never copied into a larger
// one (which would hold it twice over for a moment): the new record is the local one with the
// last-synced document fields (at most an HMAC and a size more) and a signature of its own.
std::size_t body_bound(const m::SignedMeta& change, const m::SignedMeta* synced) {
  constexpr std::size_t kDocFields = 1 + 32 + 1 + 8;
  return 1 + (synced ? encoding::fixed_size(*synced) : 0) + encoding::fixed_size(change) +
         kDocFields + m::kSignatureSize;
}

// Writes every local change (but the held back ones) into `body`, read in batches, each signed on
// the workers and written in list order. The batches are read under short transactions, so that
// no writer waits for the signing: when the tables change between two of them, the body is
// given up and false returned. With `one_transaction` they are read under one held all along.
Result<bool> write_changes(const core::Ks& ks, const tree::IdSet& held, net::UpsertBody& body,
                           bool one_transaction) {
  body = net::UpsertBody();
  std::optional<core::ReadTx> whole;
  if (one_transaction) whole.emplace(core::ro_transaction(ks));
  const auto with_tables = [&](auto&& f) {
    if (whole) return f(*whole);
    auto tx = core::ro_transaction(ks);
    return f(tx);
  };
  std::vector<base::Uuid> ids;
  std::uint64_t local_at = 0, base_at = 0;
  with_tables([&](const core::ReadTx& tx) {
    const auto& local = tx->table<core::kLocalMetadata>();
    const auto& base = tx->table<core::kBaseMetadata>();
    local_at = local.last_modified();
    base_at = base.last_modified();
    ids = local.keys();
    std::erase_if(ids, [&](const base::Uuid& id) { return held.contains(id); });
    std::size_t bound = 0;
    for (const auto& id : ids)
      if (const m::SignedMeta* change = local.get(id)) bound += body_bound(*change, base.get(id));
    body.reserve(bound);
  });
  std::vector<std::optional<m::SignedMeta>> old;
  std::vector<m::Meta> next;
  for (std::size_t from = 0; from < ids.size(); from += kSignBatch) {
    const std::size_t to = std::min(ids.size(), from + kSignBatch);
    old.clear();
    next.clear();
    auto read = with_tables([&](const core::ReadTx& tx) -> Result<bool> {
      const auto& local = tx->table<core::kLocalMetadata>();
      const auto& base = tx->table<core::kBaseMetadata>();
      if (local.last_modified() != local_at || base.last_modified() != base_at) return false;
      for (std::size_t i = from; i < to; ++i) {
        const m::SignedMeta* change = local.get(ids[i]);
        if (!change) return fail(KsErrKind::FileNonexistent);
        const m::SignedMeta* synced = base.get(ids[i]);
        old.emplace_back(synced ? std::optional<m::SignedMeta>(*synced) : std::nullopt);
        next.push_back(
            with_doc_fields_of(tree::meta_of(*change), synced ? &tree::meta_of(*synced) : nullptr));
      }
      return true;
    });
    if (!read || !*read) return read;
    // One signature is most of what a changed file costs the client; they need nothing of each
    // other, so they run on the workers. The first failure (by position) is returned.
    std::vector<std::size_t> at(next.size());
    std::iota(at.begin(), at.end(), std::size_t{0});
    auto signed_batch = runtime::try_parallel_map(at, net::fetch_limit(), [&](std::size_t i) {
      return tree::sign_meta(std::move(next[i]), ks.keychain);
    });
    if (!signed_batch) return std::unexpected(std::move(signed_batch.error()));
    for (std::size_t i = 0; i < signed_batch->size(); ++i)
      body.add(old[i] ? &*old[i] : nullptr, (*signed_batch)[i]);
  }
  return true;
}

}  // namespace

Result<void> push_metadata(const core::Ks& ks, std::span<const base::Uuid> held_back) {
  const tree::IdSet held(held_back.begin(), held_back.end());
  // The request's body is the one copy of the changes the push holds: each record is written
  // into it once signed, and what the server took is recorded from it.
  net::UpsertBody body;
  for (int tries = 0;; ++tries) {
    auto written = write_changes(ks, held, body, tries == kBatchedReadTries);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written) break;
  }
  // What the merge and the signing freed goes back before the request waits for its reply.
  os::release_free_memory();
  if (!body.empty()) {
    auto account = ks.keychain.cached_account();
    if (!account) return std::unexpected(std::move(account.error()));
    auto sent = net::send_file_metadata(ks.client, **account, body);
    if (!sent) {
      return std::unexpected(api::ks_err_from_api_error<api::Route::UpsertFileMetadataV2>(
          std::move(sent.error())));
    }
  }
  return record_pushed_each(ks, body.size(), [&](std::size_t i) { return body.new_value(i); });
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
      uploads.push_back(DocUpload{id, digest_of(*synced), m::meta_doc_hmac(local_meta),
                                  m::meta_doc_size(local_meta)});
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
  // Signed on the workers a batch at a time, in list order, before the first body goes.
  std::optional<m::PublicKey> signer;
  for (std::size_t from = 0; from < uploads.size(); from += kSignBatch) {
    const std::size_t to = std::min(uploads.size(), from + kSignBatch);
    std::vector<std::optional<m::Meta>> metas(to - from);
    {
      auto tx = core::ro_transaction(ks);
      const auto& base = tx->table<core::kBaseMetadata>();
      for (std::size_t i = from; i < to; ++i)
        if (const m::SignedMeta* old = old_in(base, uploads[i]))
          metas[i - from] = upload_meta(*old, uploads[i]);
    }
    std::vector<std::size_t> at(metas.size());
    std::iota(at.begin(), at.end(), std::size_t{0});
    auto signings = runtime::try_parallel_map(
        at, net::fetch_limit(), [&](std::size_t k) -> Result<std::optional<m::SignedMeta>> {
          if (!metas[k]) return std::nullopt;
          auto s = tree::sign_meta(std::move(*metas[k]), ks.keychain);
          if (!s) return std::unexpected(std::move(s.error()));
          return std::move(*s);
        });
    if (!signings) return std::unexpected(std::move(signings.error()));
    for (std::size_t k = 0; k < signings->size(); ++k) {
      const auto& s = (*signings)[k];
      if (!s) continue;
      DocUpload& u = uploads[from + k];
      if (s->signature.size() != m::kSignatureSize)
        runtime::fatal("a signature of this account is not of compact length");
      u.timestamp = s->timestamped_value.timestamp;
      std::copy(s->signature.begin(), s->signature.end(), u.signature.begin());
      u.signed_ = true;
      signer = s->public_key;
      core::sync_progress(ks.events, core::sync_increment::PushingDocument{u.id, true});
    }
  }
  // The signing's scratch lies freed; the uploads that follow run for long and would hold it
  // resident all the while.
  os::release_free_memory();

  std::mutex mu;
  std::vector<base::Uuid> done;
  std::vector<base::Uuid> deleted;
  std::optional<KsErr> last_error;
  runtime::parallel_map(uploads, std::max<std::size_t>(limit, 1), [&](const DocUpload& u) {
    if (!u.signed_) return true;
    std::optional<m::SignedMeta> old = old_of(ks, u);
    // The record it changes moved on since it was signed: a later sync sends it afresh.
    if (!old) return true;
    const base::Uuid id = u.id;
    m::SignedMeta next = next_of(*old, u, *signer);
    auto sent = send_body(ks, m::FileDiff{std::move(old), std::move(next)});
    // Another process of this device wrote the document again since it was listed, and its
    // older body went with that write: the next sync sends the newer one.
    if (!sent && sent.error().kind() == KsErrKind::FileNonexistent && local_body_moved_on(ks, u))
      return true;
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

  // Recorded in the order of the list, each value made whole only for its batch. A record that
  // moved on since its body went cannot be made again: it stays unrecorded, as a stop before the
  // recording would leave it, and the next pull brings the server's value.
  {
    const tree::IdSet finished(done.begin(), done.end());
    std::vector<std::size_t> recorded;
    recorded.reserve(finished.size());
    for (std::size_t i = 0; i < uploads.size(); ++i)
      if (finished.contains(uploads[i].id)) recorded.push_back(i);
    auto r =
        record_pushed_each(ks, recorded.size(), [&](std::size_t i) -> std::optional<m::SignedMeta> {
          const DocUpload& u = uploads[recorded[i]];
          std::optional<m::SignedMeta> old = old_of(ks, u);
          if (!old) return std::nullopt;
          return next_of(*old, u, *signer);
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
