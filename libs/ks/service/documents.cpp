#include "ks/service/documents.h"

#include <filesystem>
#include <string>
#include <vector>

#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/diag/logging.h"
#include "ks/merge/dispatcher.h"
#include "ks/model/document_content.h"
#include "ks/model/document_kind.h"
#include "ks/net/doc_fetch.h"
#include "ks/service/document_bodies.h"
#include "ks/service/files_frame.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/edits.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/validate.h"

namespace ks::service {

namespace {

namespace m = ks::model;
using base::Bytes;
using base::ByteView;
using base::Uuid;
using m::AesKey;
using m::Hmac;

// The step that validates and writes the staged metadata change.
using DocumentCommit = tree::ValidateAndCommit;

using MetadataTable = core::MetadataTable;
using ReadView = tree::CachingTree<
    tree::LayeredTree<tree::CoreTree<const MetadataTable>, tree::CoreTree<const MetadataTable>>>;
using WriteView =
    tree::CachingTree<tree::LayeredTree<tree::CoreTree<const MetadataTable>, tree::CoreTree<MetadataTable>>>;

ReadView read_view(const core::CoreV5& db) {
  return ReadView(tree::stage(tree::CoreTree(&db.table<core::kBaseMetadata>()),
                           tree::CoreTree(&db.table<core::kLocalMetadata>())));
}
WriteView write_view(core::CoreV5& db) {
  const core::CoreV5& ro = db;
  return WriteView(tree::stage(tree::CoreTree(&ro.table<core::kBaseMetadata>()),
                            tree::CoreTree(&db.table<core::kLocalMetadata>())));
}

// A debug span named after the operation; its failure is logged once inside it (at error for a
// fault, at debug for a refusal, as files_frame.h does). Contents never go into the fields.
template <class Fields, class Body>
auto in_document_span(std::string_view name, Fields&& fields, Body&& body) {
  diag::Span span;
  if (diag::log_enabled(diag::Level::Debug))
    span = diag::Span(diag::Level::Debug, kDocumentsTarget, name, fields());
  auto entered = span.enter();
  auto result = body();
  if (!result) {
    const auto level = is_fault(result.error().kind()) ? diag::Level::Error : diag::Level::Debug;
    KS_LOG(level, kDocumentsTarget, "", diag::field("error", result.error()));
  }
  return result;
}

template <class T>
std::unexpected<KsErr> documents_pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// ---- reading ----------------------------------------------------------------------------------

// What one pass of a read found under its read transaction.
struct ReadPass {
  std::optional<Hmac> hmac;  // none: never written, nothing more was looked up
  AesKey key{};
  std::optional<m::EncryptedDocument> body;  // none: not in the local store
};

Result<ReadPass> read_pass(const core::Ks& core, const Uuid& id) {
  auto tx = core::ro_transaction(core);
  auto tree = read_view(tx.db());
  const m::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrKind::FileNonexistent);
  const m::Meta& meta = tree::meta_of(*file);
  if (!m::is_document(m::meta_file_type(meta))) return fail(KsErrKind::FileNotDocument);
  ReadPass pass_result;
  pass_result.hmac = m::meta_doc_hmac(meta);
  auto deleted = tree::is_deleted(tree, id);
  if (!deleted) return documents_pass(deleted);
  if (*deleted) return fail(KsErrKind::FileNonexistent);
  if (!pass_result.hmac) return pass_result;
  auto keychain = core.keychain;
  auto key = tree::decrypt_key(tree, id, keychain);
  if (!key) return documents_pass(key);
  pass_result.key = *key;
  auto body = core.docs.read_doc_file(id, *pass_result.hmac);
  if (!body) return documents_pass(body);
  pass_result.body = std::move(*body);
  return pass_result;
}

// A body the store lacks, from the server. The check runs on the fetched body before it is
// stored, so a body that does not match the HMAC the metadata names never reaches the store.
Result<Bytes> fetch_and_decrypt(const core::Ks& core, const Uuid& id, const AesKey& key,
                                const Hmac& hmac) {
  std::optional<Bytes> checked;
  net::FetchedBodyCheck check = [&](const m::EncryptedDocument& fetched) -> Result<void> {
    auto content = m::decrypt_checked_document(key, fetched, hmac);
    if (!content) return documents_pass(content);
    checked = std::move(*content);
    return {};
  };
  auto fetched = net::fetch_doc(core, id, hmac, check);
  if (!fetched) return documents_pass(fetched);
  if (*fetched) {
    if (checked) return std::move(*checked);
    return m::decrypt_checked_document(key, **fetched, hmac);
  }
  // Stored meanwhile by another reader or process.
  auto stored = core.docs.get_doc_file(id, hmac);
  if (!stored) return documents_pass(stored);
  return m::decrypt_checked_document(key, *stored, hmac);
}

Result<DocumentWithHmac> read_with_hmac(const core::Ks& core, const Uuid& id) {
  bool caught_up = false;
  for (;;) {
    auto found = read_pass(core, id);
    if (!found) return documents_pass(found);
    if (!found->hmac) return DocumentWithHmac{};
    if (!found->body && !caught_up) {
      // Another process may have committed a newer version (and its body) since this process
      // last looked: a write transaction replays what it appended. Once per read.
      auto tx = core::rw_transaction(core);
      if (!tx) return documents_pass(tx);
      if (auto c = tx->commit(); !c) return documents_pass(c);
      caught_up = true;
      continue;
    }
    auto content = found->body ? m::decrypt_checked_document(found->key, *found->body, *found->hmac)
                               : fetch_and_decrypt(core, id, found->key, *found->hmac);
    if (!content) return documents_pass(content);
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
Result<WriteTarget> resolve_target(const core::Ks& core, View& tree, const Uuid& id,
                                   const std::optional<std::optional<Hmac>>& expected) {
  const m::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrKind::FileNonexistent);
  if (expected && !same_version(m::meta_doc_hmac(tree::meta_of(*file)), *expected))
    return fail(KsErrKind::ReReadRequired);
  auto doc = tree::detail::written_document(tree, id);
  if (!doc) return documents_pass(doc);
  WriteTarget target{m::meta_id(*doc), {}};
  auto keychain = core.keychain;
  auto key = tree::decrypt_key(tree, target.id, keychain);
  if (!key) return documents_pass(key);
  target.key = *key;
  return target;
}

// Encrypts and stores the body outside any lock, then in one write transaction moves it into
// place, checks the version again (safe_write), names it in the metadata and commits.
Result<Hmac> write_content(const core::Ks& core, const Uuid& id, ByteView content,
                           const std::optional<std::optional<Hmac>>& expected, core::Actor origin) {
  std::optional<WriteTarget> target;
  {
    auto tx = core::ro_transaction(core);
    auto tree = read_view(tx.db());
    auto t = resolve_target(core, tree, id, expected);
    if (!t) return documents_pass(t);
    target = *t;
  }
  auto encrypted = m::encrypt_document(target->key, content);
  if (!encrypted) return documents_pass(encrypted);
  auto pending = core.docs.write_pending_doc_file(target->id, encrypted->hmac, encrypted->body);
  if (!pending) return documents_pass(pending);
  const std::uint64_t size = encrypted->body.value.size();

  auto committed = core::in_write_transaction(core, [&](core::WriteTx& tx) -> Result<void> {
    if (auto r = core.docs.commit_pending_doc_file(*pending); !r) return r;
    auto tree = write_view(tx.db());
    if (expected) {
      const m::SignedMeta* file = tree.maybe_find(id);
      if (!file) return fail(KsErrKind::FileNonexistent);
      if (!same_version(m::meta_doc_hmac(tree::meta_of(*file)), *expected))
        return fail(KsErrKind::ReReadRequired);
    }
    auto keychain = core.keychain;
    auto known = tx.known_tree();
    auto written = tree::stage_write_document(tree, target->id, encrypted->hmac, size, keychain,
                                              DocumentCommit{&known});
    if (written) tx.tree_left_valid(known);
    return written;
  });
  if (!committed) {
    // A body that never got its name goes now, not at some later clean-up (once renamed, the
    // clean-up of unnamed bodies decides: the same content may be named already).
    std::error_code ec;
    std::filesystem::remove(pending->pending_path, ec);
    return documents_pass(committed);
  }
  core::doc_written(core.events, target->id, std::move(origin));
  return encrypted->hmac;
}

// One try of append_document. Reading the present body and naming the longer one happen under
// one write lock, so no other writer can commit between them. Nothing when the present body is
// not stored here (named by a pull whose bodies have not come yet): the caller fetches it, and
// tries again.
Result<std::optional<Uuid>> append_once(const core::Ks& core, const Uuid& id, ByteView tail) {
  std::optional<Uuid> written;
  bool body_missing = false;
  auto committed = core::in_write_transaction(core, [&](core::WriteTx& tx) -> Result<bool> {
    auto tree = write_view(tx.db());
    auto target = resolve_target(core, tree, id, std::nullopt);
    if (!target) return documents_pass(target);
    const m::SignedMeta* doc = tree.maybe_find(target->id);
    if (!doc) return fail(KsErrKind::FileNonexistent);
    const auto present_hmac = m::meta_doc_hmac(tree::meta_of(*doc));
    Bytes content;
    if (present_hmac) {
      auto body = core.docs.read_doc_file(target->id, *present_hmac);
      if (!body) return documents_pass(body);
      if (!*body) {
        body_missing = true;
        return fail(KsErrKind::FileNonexistent);  // nothing changed yet: the abort drops nothing
      }
      auto plain = m::decrypt_checked_document(target->key, **body, *present_hmac);
      if (!plain) return documents_pass(plain);
      content = std::move(*plain);
    }
    content.insert(content.end(), tail.begin(), tail.end());
    auto encrypted = m::encrypt_document(target->key, content);
    if (!encrypted) return documents_pass(encrypted);
    auto pending = core.docs.write_pending_doc_file(target->id, encrypted->hmac, encrypted->body);
    if (!pending) return documents_pass(pending);
    if (auto r = core.docs.commit_pending_doc_file(*pending); !r) {
      std::error_code ec;
      std::filesystem::remove(pending->pending_path, ec);
      return documents_pass(r);
    }
    auto keychain = core.keychain;
    auto known = tx.known_tree();
    if (auto r = tree::stage_write_document(tree, target->id, encrypted->hmac,
                                            encrypted->body.value.size(), keychain,
                                            DocumentCommit{&known});
        !r)
      return documents_pass(r);
    tx.tree_left_valid(known);
    written = target->id;
    return true;
  });
  if (!committed) {
    if (body_missing) return std::nullopt;
    return documents_pass(committed);
  }
  return written;
}

Result<void> append_content(const core::Ks& core, const Uuid& id, ByteView tail) {
  for (std::size_t attempt = 0; attempt < kAppendAttempts; ++attempt) {
    auto appended = append_once(core, id, tail);
    if (!appended) return documents_pass(appended);
    if (*appended) {
      core::doc_written(core.events, **appended, core::actor::User{});
      return {};
    }
    // The present body is fetched (and stored) outside the lock.
    if (auto present = read_with_hmac(core, id); !present) return documents_pass(present);
  }
  return fail(KsErrKind::ReReadRequired);
}

Result<std::string> document_name(const core::Ks& core, const Uuid& id) {
  auto tx = core::ro_transaction(core);
  auto tree = read_view(tx.db());
  if (!tree.maybe_find(id)) return fail(KsErrKind::FileNonexistent);
  auto keychain = core.keychain;
  return tree::file_name(tree, id, keychain);
}

bool same_bytes(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

Result<DocumentWithHmac> read_document_with_hmac(const core::Ks& core, const Uuid& id,
                                                 bool user_activity) {
  return in_document_span(
      "read_document_with_hmac",
      [&] {
        return std::vector<diag::Field>{diag::field("id", id),
                                        diag::field("user_activity", user_activity)};
      },
      [&] { return read_with_hmac(core, id); });
}

Result<Bytes> read_document(const core::Ks& core, const Uuid& id, bool user_activity) {
  return in_document_span(
      "read_document",
      [&] {
        return std::vector<diag::Field>{diag::field("id", id),
                                        diag::field("user_activity", user_activity)};
      },
      [&]() -> Result<Bytes> {
        auto r = read_document_with_hmac(core, id, user_activity);
        if (!r) return documents_pass(r);
        return std::move(r->content);
      });
}

Result<void> write_document(const core::Ks& core, const Uuid& id, ByteView content) {
  return in_document_span(
      "write_document", [&] { return std::vector<diag::Field>{diag::field("id", id)}; },
      [&]() -> Result<void> {
        auto r = write_content(core, id, content, std::nullopt, core::actor::User{});
        if (!r) return documents_pass(r);
        return {};
      });
}

Result<void> append_document(const core::Ks& core, const Uuid& id, ByteView tail) {
  return in_document_span(
      "append_document", [&] { return std::vector<diag::Field>{diag::field("id", id)}; },
      [&] { return append_content(core, id, tail); });
}

Result<tree::File> create_document_at_path(const core::Ks& core, std::string_view path,
                                           ByteView content, bool append) {
  return in_document_span(
      "create_document_at_path",
      [&] { return std::vector<diag::Field>{name_field("path", path)}; },
      [&]() -> Result<tree::File> {
        if (path.ends_with('/')) return fail(KsErrKind::FileNotDocument);
        // The body goes to disk first, under the id and key the new document will have.
        tree::FirstContent first{Uuid::new_v4(), m::new_aes_key(), {}, 0};
        auto encrypted = m::encrypt_document(first.key, content);
        if (!encrypted) return documents_pass(encrypted);
        first.hmac = encrypted->hmac;
        first.size = encrypted->body.value.size();
        auto pending = core.docs.write_pending_doc_file(first.id, first.hmac, encrypted->body);
        if (!pending) return documents_pass(pending);

        bool created = false;
        auto made = [&]() -> Result<tree::File> {
          auto tx = core::rw_transaction(core);
          bool moved = false;
          auto staged = [&]() -> Result<tree::File> {
            if (!tx) return documents_pass(tx);
            auto tree = write_view(tx->db());
            auto keychain = core.keychain;
            const auto root_id = std::as_const(tx->db()).table<core::kRoot>().get();
            if (!root_id) return fail(KsErrKind::RootNonexistent);
            auto id =
                tree::stage_create_at_path(tree, path, *root_id, keychain, DocumentCommit{},
                                           tree::ExistingPathEnd::AcceptSameKind, &created, &first);
            if (!id) return documents_pass(id);
            if (created) {
              if (auto r = core.docs.commit_pending_doc_file(*pending); !r)
                return documents_pass(r);
              moved = true;
            }
            return tree::to_file(tree, keychain, *id,
                                 std::as_const(tx->db()).table<core::kUsernames>());
          }();
          if (!staged || !created) {
            if (tx) (void)tx->abort();
            remove_unnamed_body(core, first.id, first.hmac, *pending, moved);
            return staged;
          }
          // A failed commit may still have reached the log: the body stays, and the clean-up of
          // bodies no metadata names takes it when the record did not.
          if (auto c = tx->commit(); !c) return documents_pass(c);
          return staged;
        }();
        if (!made) return made;
        if (!created) {
          // Made by someone else meanwhile: this content goes into theirs.
          if (append) {
            if (auto w = append_content(core, made->id, content); !w) return documents_pass(w);
            return made;
          }
          if (auto w = write_content(core, made->id, content, std::nullopt, core::actor::User{});
              !w)
            return documents_pass(w);
          return made;
        }
        core::meta_changed(core.events, core::actor::User{});
        core::doc_written(core.events, first.id, core::actor::User{});
        return made;
      });
}

Result<Hmac> safe_write(const core::Ks& core, const Uuid& id, const std::optional<Hmac>& old_hmac,
                        ByteView content, core::Actor origin) {
  return in_document_span(
      "safe_write",
      [&] {
        return std::vector<diag::Field>{diag::field("id", id), diag::field("old_hmac", old_hmac),
                                        diag::field("origin", origin)};
      },
      [&] { return write_content(core, id, content, std::optional(old_hmac), origin); });
}

Result<WriteFromBaseOutcome> write_from_base(const core::Ks& core, const Uuid& id, ByteView base,
                                             ByteView new_content, core::Actor origin) {
  return in_document_span(
      "write_from_base",
      [&] {
        return std::vector<diag::Field>{diag::field("id", id), diag::field("origin", origin)};
      },
      [&]() -> Result<WriteFromBaseOutcome> {
        auto name = document_name(core, id);
        if (!name) return documents_pass(name);
        for (std::size_t attempt = 0; attempt < kWriteFromBaseAttempts; ++attempt) {
          auto current = read_document_with_hmac(core, id, false);
          if (!current) return documents_pass(current);
          if (same_bytes(new_content, current->content) || same_bytes(new_content, base))
            return WriteFromBaseOutcome{current->hmac, false};
          std::optional<Bytes> merged;
          if (!same_bytes(current->content, base)) {
            merged = merge::merge_documents(m::document_kind_from_name(*name), base, new_content,
                                            current->content);
            if (!merged) return fail(KsErrKind::ReReadRequired);
          }
          const ByteView content = merged ? ByteView(*merged) : new_content;
          auto written = safe_write(core, id, current->hmac, content, origin);
          if (written) return WriteFromBaseOutcome{*written, merged.has_value()};
          if (written.error().kind() != KsErrKind::ReReadRequired) return documents_pass(written);
          // Another writer committed after this attempt's read: read again.
        }
        return fail(KsErrKind::ReReadRequired);
      });
}

}  // namespace ks::service
