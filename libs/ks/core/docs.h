#pragma once
// The encrypted document bodies on disk: one file per document version in "documents" of the
// data directory, named by the version's (file id, document HMAC) pair and holding the
// AESEncrypted record in the fixed-width encoding (8-byte length, value, 8-byte length, nonce).
// The store never encrypts, decrypts or checks content; it files opaque records under the pair
// its caller gives.
//
// A version becomes visible only by a rename of a fully written and synced pending file, and the
// folder is synced after the rename, so a body is on disk before the metadata naming it commits:
//
//   auto pending = store.write_pending_doc_file(id, hmac, doc);   // outside the database lock
//   auto tx = core::rw_transaction(ks);
//   store.commit_pending_doc_file(std::move(*pending));           // the rename, inside it
//   ... change the metadata ...; tx.commit();
//
// The directory is created 0700 by the first write, files 0600. The store has no lock and no
// state: any number of threads and processes may use one directory at once.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"
#include "ks/model/digest.h"
#include "ks/model/errors.h"
#include "ks/model/symkey.h"

namespace ks::core {

inline constexpr std::string_view kDocsTarget = "vo_ra::io::docs";

using EncryptedDocument = model::AESEncrypted<base::Bytes>;

// One version of one document.
struct DocFileKey {
  base::Uuid id;
  model::Hmac hmac{};

  static constexpr std::string_view kName = "DocFileKey";
  static constexpr auto fields() {
    return std::tuple{base::field("id", &DocFileKey::id), base::field("hmac", &DocFileKey::hmac)};
  }
  bool operator==(const DocFileKey&) const = default;
};

struct DocFileKeyHash {
  std::size_t operator()(const DocFileKey& k) const noexcept {
    return std::hash<base::Uuid>{}(k.id) ^ (static_cast<std::size_t>(k.hmac[0]) << 1);
  }
};
using DocFileKeys = std::unordered_set<DocFileKey, DocFileKeyHash>;

// "{writeable_path}/documents" ("documents" for an empty data directory, which stands for the
// working directory, never for the root).
std::string documents_dir(std::string_view writeable_path);
// "{id}-{hmac}": the id lower-case hyphenated (36), the HMAC in URL-safe base64 with "=" (44).
std::string doc_file_name(const base::Uuid& id, const model::Hmac& hmac);
std::string doc_file_path(std::string_view writeable_path, const base::Uuid& id,
                          const model::Hmac& hmac);
// doc_file_path, ".", a fresh version-4 UUID, ".pending".
std::string pending_doc_file_path(std::string_view writeable_path, const base::Uuid& id,
                                  const model::Hmac& hmac);
// The pair a document file name stands for. Split at the fixed position 36 (the base64 text may
// itself hold "-" and "_"): a UUID, "-", then exactly 32 bytes of URL-safe base64.
std::optional<DocFileKey> parse_document_file_name(std::string_view name);
// True when the file system has metadata for the version's path; false on any error.
bool doc_file_exists(std::string_view writeable_path, const base::Uuid& id,
                     const model::Hmac& hmac);

// A written but not yet published version, consumed by commit_pending_doc_file. While any copy
// of it lives, its writer holds an exclusive lock on the pending file: the clean-up takes only
// pending files that no live process holds, so a write under way is never cut, however long it
// takes, and one whose process ended is never kept.
// `flushed`: the body is on the device. One written to be flushed later is flushed by
// flush_pending_doc_file or, at the latest, by its commit just before the rename.
struct PendingDocWrite {
  std::string pending_path;
  std::string final_path;
  std::shared_ptr<const int> hold;  // the locked descriptor; closed with the last copy
  bool flushed = true;
};

// When write_pending_doc_file puts the body on the device: before it returns, or later (it
// only starts the write-back), so that a writer of many bodies writes them all before waiting
// for any: the flushes that follow find most of the data, and the file system's journal, written.
enum class BodyFlush : std::uint8_t { Now, Later };

// The steps that make a version durable, in the order the store takes them; a store can report
// each to an observer (tests watch the order).
enum class DurableStep : std::uint8_t { CreateDir, WriteFile, SyncFile, Rename, SyncDir };
constexpr auto enum_names(DurableStep) {
  return std::array<std::string_view, 5>{"CreateDir", "WriteFile", "SyncFile", "Rename", "SyncDir"};
}
using DurableStepObserver = std::function<void(DurableStep, const std::string& path)>;

class DocStore {
 public:
  explicit DocStore(std::string writeable_path) : writeable_path_(std::move(writeable_path)) {}

  const std::string& writeable_path() const { return writeable_path_; }

  // Nothing when no file exists for the pair (or the directory does not exist).
  Result<std::optional<EncryptedDocument>> read_doc_file(const base::Uuid& id,
                                                         const model::Hmac& hmac) const;
  // FileNonexistent when no file exists for the pair.
  Result<EncryptedDocument> get_doc_file(const base::Uuid& id, const model::Hmac& hmac) const;
  // The pending file is written and synced to the device (with BodyFlush::Later: written, its
  // write-back started, `flushed` false); nothing is visible yet. On failure nothing of it stays.
  Result<PendingDocWrite> write_pending_doc_file(const base::Uuid& id, const model::Hmac& hmac,
                                                 const EncryptedDocument& document,
                                                 BodyFlush flush = BodyFlush::Now) const;
  // Puts a body written with BodyFlush::Later on the device; nothing to do for a flushed one.
  // A failure leaves the pending file unflushed where it is.
  Result<void> flush_pending_doc_file(PendingDocWrite& pending) const;
  // Renames the pending file into place (replacing an older file of the pair) and syncs the
  // directory; a body not yet flushed is flushed first. A failure leaves the pending file where
  // it is.
  Result<void> commit_pending_doc_file(PendingDocWrite pending) const;
  // The same for many: every pending file (flushed first where it is not yet) renamed into
  // place, then each folder they went to synced once. One result a file, in order: a failed
  // flush or rename leaves that pending file where it is; a folder that cannot be synced fails
  // the files renamed into it (they are in place, not yet durable: `renamed` tells them apart).
  struct Committed {
    Result<void> result;
    bool renamed = false;
  };
  std::vector<Committed> commit_pending_doc_files(
      const std::vector<const PendingDocWrite*>& pending) const;
  Result<void> write_doc_file(const base::Uuid& id, const model::Hmac& hmac,
                              const EncryptedDocument& document) const;
  // Success also when there is no file for the pair, or another remover was first.
  Result<void> delete_doc_file(const base::Uuid& id, const model::Hmac& hmac) const;
  // Removes every document file whose pair is not in `keep`, and every pending file (a document
  // name, ".", a UUID, ".pending") whose writer no longer holds it: left by a process that ended
  // between its write and its rename. A pending file a live writer holds stays, however old.
  // Other names holding "pending", names that are not document names (or not UTF-8), and
  // anything that is not a regular file are skipped with a log line; a missing directory holds
  // nothing to remove.
  // `live_pending` (when given) is set when a pending file was kept for its live writer: a
  // clean-up that kept one has more to remove once that writer ends.
  Result<void> retain_doc_files(const DocFileKeys& keep, bool* live_pending = nullptr) const;
  // "documents" and its missing parents, each new one 0700; an existing folder is accepted.
  Result<void> create_documents_dir() const;
  bool doc_file_exists(const base::Uuid& id, const model::Hmac& hmac) const {
    return core::doc_file_exists(writeable_path_, id, hmac);
  }

  void set_observer(DurableStepObserver observer) { observer_ = std::move(observer); }

 private:
  void observe(DurableStep step, const std::string& path) const {
    if (observer_) observer_(step, path);
  }

  std::string writeable_path_;
  DurableStepObserver observer_;
};

}  // namespace ks::core
