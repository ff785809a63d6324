#include "ks/service/documents.h"

#include <string>
#include <vector>

#include "ks/io/network/doc_fetch.h"
#include "ks/io/transactions.h"
#include "ks/ks.h"
#include "ks/model/validate.h"
#include "ks/model/caching_tree.h"
#include "ks/model/core_tree.h"
#include "ks/model/document_content.h"
#include "ks/model/document_kind.h"
#include "ks/model/edits.h"
#include "ks/model/layered_tree.h"
#include "ks/model/tree_keys.h"
#include "ks/model/tree_shape.h"
#include "ks/service/logging.h"

namespace ks::service {

namespace {

namespace m = ks::model;
using base::Bytes;
using base::ByteView;
using base::Uuid;
using m::AesKey;
using m::Hmac;

// The step that validates and writes the staged metadata change.
using DocumentCommit = m::ValidateAndCommit;

using MetadataTable = encoding::MetadataTable;
using ReadView = m::CachingTree<
    m::LayeredTree<m::CoreTree<const MetadataTable>, m::CoreTree<const MetadataTable>>>;
using WriteView =
    m::CachingTree<m::LayeredTree<m::CoreTree<const MetadataTable>, m::CoreTree<MetadataTable>>>;

ReadView read_view(const io::CoreV5& db) {
  return ReadView(m::stage(m::CoreTree(&db.table<io::kBaseMetadata>()),
                           m::CoreTree(&db.table<io::kLocalMetadata>())));
}
WriteView write_view(io::CoreV5& db) {
  const io::CoreV5& ro = db;
  return WriteView(m::stage(m::CoreTree(&ro.table<io::kBaseMetadata>()),
                            m::CoreTree(&db.table<io::kLocalMetadata>())));
}

// A debug span named after the operation; its failure is logged once inside it. Contents never
// go into the fields.
template <class Fields, class Body>
auto in_document_span(std::string_view name, Fields&& fields, Body&& body) {
  Span span;
  if (log_enabled(Level::Debug)) span = Span(Level::Debug, kDocumentsTarget, name, fields());
  auto entered = span.enter();
  auto result = body();
  if (!result) KS_LOG(Level::Error, kDocumentsTarget, "", field("error", result.error()));
  return result;
}

template <class T>
std::unexpected<KsErr> pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// ---- reading ----------------------------------------------------------------------------------

// What one pass of a read found under its read transaction.
struct ReadPass {
  std::optional<Hmac> hmac;  // none: never written, nothing more was looked up
  AesKey key{};
  std::optional<m::EncryptedDocument> body;  // none: not in the local store
};

Result<ReadPass> read_pass(const Ks& core, const Uuid& id) {
  auto tx = io::ro_transaction(core);
  auto tree = read_view(tx.db());
  const m::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrKind::FileNonexistent);
  const m::Meta& meta = m::meta_of(*file);
  if (!m::is_document(m::meta_file_type(meta))) return fail(KsErrKind::FileNotDocument);
  ReadPass pass_result;
  pass_result.hmac = m::meta_doc_hmac(meta);
  auto deleted = m::is_deleted(tree, id);
  if (!deleted) return pass(deleted);
  if (*deleted) return fail(KsErrKind::FileNonexistent);
  if (!pass_result.hmac) return pass_result;
  auto keychain = core.keychain;
  auto key = m::decrypt_key(tree, id, keychain);
  if (!key) return pass(key);
  pass_result.key = *key;
  auto body = core.docs.read_doc_file(id, *pass_result.hmac);
  if (!body) return pass(body);
  pass_result.body = std::move(*body);
  return pass_result;
}

// A body the store lacks, from the server. The check runs on the fetched body before it is
// stored, so a body that does not match the HMAC the metadata names never reaches the store.
Result<Bytes> fetch_and_decrypt(const Ks& core, const Uuid& id, const AesKey& key,
                                const Hmac& hmac) {
  std::optional<Bytes> checked;
  io::network::FetchedBodyCheck check = [&](const m::EncryptedDocument& fetched) -> Result<void> {
    auto content = m::decrypt_checked_document(key, fetched, hmac);
    if (!content) return pass(content);
    checked = std::move(*content);
    return {};
  };
  auto fetched = io::network::fetch_doc(core, id, hmac, check);
  if (!fetched) return pass(fetched);
  if (*fetched) {
    if (checked) return std::move(*checked);
    return m::decrypt_checked_document(key, **fetched, hmac);
  }
  // Stored meanwhile by another reader or process.
  auto stored = core.docs.get_doc_file(id, hmac);
  if (!stored) return pass(stored);
  return m::decrypt_checked_document(key, *stored, hmac);
}

Result<DocumentWithHmac> read_with_hmac(const Ks& core, const Uuid& id) {
  bool caught_up = false;
  for (;;) {
    auto found = read_pass(core, id);
    if (!found) return pass(found);
    if (!found->hmac) return DocumentWithHmac{};
    if (!found->body && !caught_up) {
      // Another process may have committed a newer version (and its body) since this process
      // last looked: a write transaction replays what it appended. Once per read.
      auto tx = io::rw_transaction(core);
      if (!tx) return pass(tx);
      if (auto c = tx->commit(); !c) return pass(c);
      caught_up = true;
      continue;
    }
    auto content = found->body ? m::decrypt_checked_document(found->key, *found->body, *found->hmac)
                               : fetch_and_decrypt(core, id, found->key, *found->hmac);
    if (!content) return pass(content);
    return DocumentWithHmac{found->hmac, std::move(*content)};
  }
}

// ---- writing ----------------------------------------------------------------------------------

// Both absent, or both present and equal.
bool same_version(const std::optional<Hmac>& stored, const std::optional<Hmac>& expected) {
  if (stored.has_value() != expected.has_value()) return false;
  return !stored || m::hmac_equal(*stored, *expected);
}

struct WriteTarget {
  Uuid id;
  AesKey key{};
};

// The document a write lands on (a link's target, one step) and its key. With `expected`, the
// file `id` names must still be at that version.
template <class View>
Result<WriteTarget> resolve_target(const Ks& core, View& tree, const Uuid& id,
                                   const std::optional<std::optional<Hmac>>& expected) {
  const m::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrKind::FileNonexistent);
  if (expected && !same_version(m::meta_doc_hmac(m::meta_of(*file)), *expected))
    return fail(KsErrKind::ReReadRequired);
  auto doc = m::detail::written_document(tree, id);
  if (!doc) return pass(doc);
  WriteTarget target{m::meta_id(*doc), {}};
  auto keychain = core.keychain;
  auto key = m::decrypt_key(tree, target.id, keychain);
  if (!key) return pass(key);
  target.key = *key;
  return target;
}

// Encrypts and stores the body outside any lock, then in one write transaction moves it into
// place, checks the version again (safe_write), names it in the metadata and commits.
Result<Hmac> write_content(const Ks& core, const Uuid& id, ByteView content,
                           const std::optional<std::optional<Hmac>>& expected, Actor origin) {
  std::optional<WriteTarget> target;
  {
    auto tx = io::ro_transaction(core);
    auto tree = read_view(tx.db());
    auto t = resolve_target(core, tree, id, expected);
    if (!t) return pass(t);
    target = *t;
  }
  auto encrypted = m::encrypt_document(target->key, content);
  if (!encrypted) return pass(encrypted);
  auto pending = core.docs.write_pending_doc_file(target->id, encrypted->hmac, encrypted->body);
  if (!pending) return pass(pending);
  const std::uint64_t size = encrypted->body.value.size();

  auto committed = io::in_write_transaction(core, [&](io::WriteTx& tx) -> Result<void> {
    if (auto r = core.docs.commit_pending_doc_file(std::move(*pending)); !r) return r;
    auto tree = write_view(tx.db());
    if (expected) {
      const m::SignedMeta* file = tree.maybe_find(id);
      if (!file) return fail(KsErrKind::FileNonexistent);
      if (!same_version(m::meta_doc_hmac(m::meta_of(*file)), *expected))
        return fail(KsErrKind::ReReadRequired);
    }
    auto keychain = core.keychain;
    return m::stage_write_document(tree, target->id, encrypted->hmac, size, keychain,
                                   DocumentCommit{});
  });
  if (!committed) return pass(committed);
  doc_written(core.events, target->id, std::move(origin));
  return encrypted->hmac;
}

Result<std::string> document_name(const Ks& core, const Uuid& id) {
  auto tx = io::ro_transaction(core);
  auto tree = read_view(tx.db());
  if (!tree.maybe_find(id)) return fail(KsErrKind::FileNonexistent);
  auto keychain = core.keychain;
  return m::file_name(tree, id, keychain);
}

bool same_bytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

Result<DocumentWithHmac> read_document_with_hmac(const Ks& core, const Uuid& id,
                                                 bool user_activity) {
  return in_document_span(
      "read_document_with_hmac",
      [&] {
        return std::vector<Field>{field("id", id), field("user_activity", user_activity)};
      },
      [&] { return read_with_hmac(core, id); });
}

Result<Bytes> read_document(const Ks& core, const Uuid& id, bool user_activity) {
  return in_document_span(
      "read_document",
      [&] {
        return std::vector<Field>{field("id", id), field("user_activity", user_activity)};
      },
      [&]() -> Result<Bytes> {
        auto r = read_document_with_hmac(core, id, user_activity);
        if (!r) return pass(r);
        return std::move(r->content);
      });
}

Result<void> write_document(const Ks& core, const Uuid& id, ByteView content) {
  return in_document_span(
      "write_document", [&] { return std::vector<Field>{field("id", id)}; },
      [&]() -> Result<void> {
        auto r = write_content(core, id, content, std::nullopt, actor::User{});
        if (!r) return pass(r);
        return {};
      });
}

Result<Hmac> safe_write(const Ks& core, const Uuid& id, const std::optional<Hmac>& old_hmac,
                        ByteView content, Actor origin) {
  return in_document_span(
      "safe_write",
      [&] {
        return std::vector<Field>{field("id", id), field("old_hmac", old_hmac),
                                  field("origin", origin)};
      },
      [&] { return write_content(core, id, content, std::optional(old_hmac), origin); });
}

Result<WriteFromBaseOutcome> write_from_base(const Ks& core, const Uuid& id, ByteView base,
                                             ByteView new_content, Actor origin) {
  return in_document_span(
      "write_from_base",
      [&] {
        return std::vector<Field>{field("id", id), field("origin", origin)};
      },
      [&]() -> Result<WriteFromBaseOutcome> {
        auto name = document_name(core, id);
        if (!name) return pass(name);
        for (std::size_t attempt = 0; attempt < kWriteFromBaseAttempts; ++attempt) {
          auto current = read_document_with_hmac(core, id, false);
          if (!current) return pass(current);
          if (same_bytes(new_content, current->content) || same_bytes(new_content, base))
            return WriteFromBaseOutcome{current->hmac, false};
          std::optional<Bytes> merged;
          if (!same_bytes(current->content, base)) {
            merged = m::merge_documents(m::document_kind_from_name(*name), base, new_content,
                                        current->content);
            if (!merged) return fail(KsErrKind::ReReadRequired);
          }
          const ByteView content = merged ? ByteView(*merged) : new_content;
          auto written = safe_write(core, id, current->hmac, content, origin);
          if (written) return WriteFromBaseOutcome{*written, merged.has_value()};
          if (written.error().kind() != KsErrKind::ReReadRequired) return pass(written);
          // Another writer committed after this attempt's read: read again.
        }
        return fail(KsErrKind::ReReadRequired);
      });
}

}  // namespace ks::service
