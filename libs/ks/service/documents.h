#pragma once
// Reading and writing the content of documents. Bodies are encrypted, compressed and named by the
// HMAC of their plain content (ks/model/document_content.h); a write stores the body first and
// then names it in the metadata in one write transaction, so the metadata never names a body that
// is not on disk.
//
//   auto [hmac, bytes] = *read_document_with_hmac(core, id, true);
//   ... edit bytes ...
//   auto r = safe_write(core, id, hmac, bytes, actor::User{});   // ReReadRequired when someone
//                                                                // else wrote in between
//
// Every body a read hands out, whether stored here or fetched, has been checked against the HMAC
// its metadata names: a body that does not match fails with Crypto(HmacVerification), and a
// fetched one that does not match is never stored.
//
// All of these block; call them from any thread that holds no transaction of the same core.
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/uuid.h"
#include "ks/core/events.h"
#include "ks/model/digest.h"
#include "ks/model/errors.h"
#include "ks/tree/file.h"

namespace ks::core {
struct Ks;
}

namespace ks::service {

inline constexpr std::string_view kDocumentsTarget = "vo_ra::service::documents";

// How many times write_from_base reads again after another writer got in between before it
// gives up with ReReadRequired.
inline constexpr std::size_t kWriteFromBaseAttempts = 16;

// The HMAC the metadata named when the body was chosen (none for a document never written, whose
// content is empty), and the plain content.
struct DocumentWithHmac {
  std::optional<model::Hmac> hmac;
  base::Bytes content;
};

// The outcome of write_from_base: the HMAC now named by the metadata, and whether the written
// content came out of a three-way merge.
struct WriteFromBaseOutcome {
  std::optional<model::Hmac> hmac;
  bool merged = false;
};

// FileNonexistent for an id not in the local view or a deleted file (an ancestor's deletion
// counts); FileNotDocument for folders and links (links are not followed). A body missing
// locally is looked for once more after catching up with other processes, then fetched from the
// server. `user_activity` only labels the log span.
Result<DocumentWithHmac> read_document_with_hmac(const core::Ks& core, const base::Uuid& id,
                                                 bool user_activity);
Result<base::Bytes> read_document(const core::Ks& core, const base::Uuid& id, bool user_activity);

// Writes unconditionally; a link is followed once to its target. Announces DocumentWritten with
// actor User(none).
Result<void> write_document(const core::Ks& core, const base::Uuid& id, base::ByteView content);

// Puts `tail` after the content the document holds at this moment: the present content is read
// and the longer one written in one write transaction, so writers appending at once each keep
// all they appended. A link is followed once. A present body that is not stored here is fetched
// and the append tried again, at most kAppendAttempts times. Announces DocumentWritten with
// actor User(none).
inline constexpr std::size_t kAppendAttempts = 16;
Result<void> append_document(const core::Ks& core, const base::Uuid& id, base::ByteView tail);

// Makes the document at `path`, with the missing folders on the way, already holding `content`:
// everything is committed in one write transaction, so a process that ends at any moment leaves
// either nothing or the document with its content, never an empty document that nobody wrote.
// A document that exists at `path` by then (another writer made it meanwhile, or a link to one)
// is written as write_document writes (with `append`, as append_document appends). FileNotDocument for a path ending in "/"; otherwise the
// refusals of ensure_at_path (paths.h). Announces MetadataChanged and DocumentWritten.
Result<tree::File> create_document_at_path(const core::Ks& core, std::string_view path,
                                           base::ByteView content, bool append = false);

// Writes only when the document (the file `id` names, before any link is followed) still has
// `old_hmac` (none: never written); otherwise ReReadRequired. Returns the new HMAC.
Result<model::Hmac> safe_write(const core::Ks& core, const base::Uuid& id,
                               const std::optional<model::Hmac>& old_hmac, base::ByteView content,
                               core::Actor origin);

// Writes `new_content` over whatever is stored now, starting from the version the caller read
// (`base`): nothing is written when new equals the stored version or the base; when the stored
// version moved on since the base, the three versions are merged by the document's kind. Reads
// again when another writer commits in between, at most kWriteFromBaseAttempts times.
// ReReadRequired when the versions cannot be merged.
Result<WriteFromBaseOutcome> write_from_base(const core::Ks& core, const base::Uuid& id,
                                             base::ByteView base, base::ByteView new_content,
                                             core::Actor origin);

}  // namespace ks::service
