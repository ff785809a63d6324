/*
 * Checks the stored tree and its documents in two ways. test_repo_integrity stops at the first
 * broken tree rule and returns it as an error; when asked, it then reads the text documents and
 * gathers warnings. find_damaged_records carries on past damage and lists it: both metadata
 * tables, the root, then the document bodies. Both collect ids inside a read transaction and read
 * the documents after it has ended, through the parallel map helpers.
 */
#include "ks/service/integrity.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "base/utf8.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/model/document_kind.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/validate.h"
#include "ks/service/documents.h"
#include "ks/service/files_frame.h"
#include "ks/diag/logging.h"
#include "ks/runtime/parallel_map.h"
#include "ks/service/record_check.h"
#include "ks/model/document_content.h"
#include "ks/model/signed.h"
#include "ks/tree/tree.h"

namespace ks::service {

namespace {


// All checks run in one read transaction, so they judge a single state of the database. The tree
// is validated before the loop decrypts names, so a structural problem is returned ahead of a bad
// name.
Result<void> integrity_check_tree(const core::Ks& ks) {
  return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<void> {
    auto tree = local_view(tx.db());
    // A last-synced value that is absent or 0 counts as never synced, and a missing root is then
    // no error here. With any other value, say 1000, a missing root ends the check.
    if (tx->table<core::kLastSynced>().get().value_or(0) != 0 && !tx->table<core::kRoot>().get())
      return fail(KsErrKind::RootNonexistent);
    auto key = ks.keychain.cached_public_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto ok = tree::validate(tree, *key); !ok) return ok;
    auto keychain = ks.keychain;
    for (const auto& id : tree.tree_ids()) {
      auto name = tree::file_name(tree, id, keychain);
      if (!name) return std::unexpected(std::move(name.error()));
      if (name->empty()) return fail(KsErrKind::FileNameEmpty);
      // Path lookups split on "/", so a file named "a/b" could not be told from "b" inside "a".
      if (name->find('/') != std::string::npos) return fail(KsErrKind::FileNameContainsSlash);
    }
    return {};
  });
}

// Returns bare ids, so that the transaction is over before the first document is read.
Result<std::vector<base::Uuid>> integrity_text_documents(const core::Ks& ks) {
  return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<std::vector<base::Uuid>> {
    auto tree = local_view(tx.db());
    auto keychain = ks.keychain;
    auto files = tree::to_files(tree, keychain, tree.tree_ids(), tx->table<core::kUsernames>(), true);
    if (!files) return std::unexpected(std::move(files.error()));
    std::vector<base::Uuid> out;
    for (const auto& f : *files) {
      // The type is tested before the name, since a folder may be called "notes.md" and has no
      // text to read.
      if (!model::is_document(f.file_type)) continue;
      if (model::document_kind_from_name(f.name) != model::DocumentKind::Text) continue;
      out.push_back(f.id);
    }
    return out;
  });
}

// hardware_concurrency may return 0 when the count is unknown; 4 is used then, so the parallel
// maps are not given a limit of zero.
std::size_t integrity_read_limit() {
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 4;
}

}  // namespace

Result<std::vector<IntegrityWarning>> test_repo_integrity(const core::Ks& ks, bool check_docs) {
  diag::Span span;
  if (diag::log_enabled(diag::Level::Debug))
    span = diag::Span(diag::Level::Debug, kIntegrityTarget, "test_repo_integrity",
                         {diag::field("check_docs", check_docs)});
  // Held until the function returns, so the error logged at the end still falls inside the span.
  auto entered = span.enter();
  // The lambda brings every early return to one place, where a failure is logged once and then
  // returned unchanged.
  auto result = [&]() -> Result<std::vector<IntegrityWarning>> {
    if (auto ok = integrity_check_tree(ks); !ok) return std::unexpected(std::move(ok.error()));
    if (!check_docs) return std::vector<IntegrityWarning>{};
    auto docs = integrity_text_documents(ks);
    if (!docs) return std::unexpected(std::move(docs.error()));
    using Outcome = Result<std::optional<IntegrityWarning>>;
    // A warning is a value and lets the other documents go on being checked. A failed read is an
    // error: the whole call then fails and gives no warnings.
    auto outcomes = runtime::try_parallel_map(*docs, integrity_read_limit(),
                                           [&](const base::Uuid& id) -> Outcome {
      auto content = read_document(ks, id, false);
      if (!content) return std::unexpected(std::move(content.error()));
      // Tested apart from the encoding because empty text is valid UTF-8 and would otherwise pass
      // unreported.
      if (content->empty()) return integrity_warning::EmptyFile{id};
      if (base::utf8_check(*content)) return integrity_warning::InvalidUTF8{id};
      return std::nullopt;
    });
    if (!outcomes) return std::unexpected(std::move(outcomes.error()));
    std::vector<IntegrityWarning> warnings;
    for (auto& w : *outcomes)
      if (w) warnings.push_back(std::move(*w));
    return warnings;
  }();
  if (!result) KS_LOG(diag::Level::Error, kIntegrityTarget, "", diag::field("error", result.error()));
  return result;
}

// ---- Damaged records (record_check.h) ----------------------------------------------------

namespace {

// A signature check costs tens of microseconds; a large tree is checked on every core.
void check_table(const core::MetadataTable& table, const std::string& name,
                 std::vector<RecordDamage>& out) {
  // Sorted so that the work list does not depend on the order in which the table gives its keys.
  std::vector<base::Uuid> ids = table.keys();
  std::sort(ids.begin(), ids.end());
  auto found = runtime::parallel_map(ids, integrity_read_limit(), [&](const base::Uuid& key) {
    std::vector<RecordDamage> damage;
    // The key was taken from this same table in the same transaction, so the lookup finds a record
    // to dereference.
    const model::SignedMeta& meta = *table.get(key);
    const base::Uuid& id = tree::signed_id(meta);
    // The key is where the record is stored and the id is the one inside the signed record. The
    // two tests are independent, so one record can yield both kinds of damage.
    if (id != key) damage.push_back(record_damage::StoredUnderOtherId{key, id, name});
    if (!model::verify(meta)) damage.push_back(record_damage::SignatureInvalid{key, name});
    return damage;
  });
  // Each task fills a list of its own and only the calling thread appends to the shared one, so no
  // lock is needed.
  for (auto& d : found) out.insert(out.end(), d.begin(), d.end());
}

// What must outlive the transaction for a body to be read later: the document's id and the hmac
// its metadata names.
struct StoredBody {
  base::Uuid id;
  model::Hmac hmac;
};

}  // namespace

// Damage goes into the returned list; an error means the check itself could not finish, and the
// damage found so far is then not returned.
Result<std::vector<RecordDamage>> find_damaged_records(const core::Ks& ks) {
  std::vector<RecordDamage> out;
  std::vector<StoredBody> bodies;
  {
    auto tx = core::ro_transaction(ks);
    const auto& base = tx->table<core::kBaseMetadata>();
    const auto& local = tx->table<core::kLocalMetadata>();
    check_table(base, "base_metadata", out);
    check_table(local, "local_metadata", out);
    if (const auto& root = tx->table<core::kRoot>().get()) {
      // A local change takes precedence over the last-synced record, so the root is judged in its
      // current form.
      const model::SignedMeta* meta = local.get(*root);
      if (!meta) meta = base.get(*root);
      if (!meta) {
        out.push_back(record_damage::RootMissing{*root});
      } else if (const auto& parent = model::meta_parent(tree::meta_of(*meta)); parent != *root) {
        out.push_back(record_damage::RootNotOwnParent{*root, parent});
      }
    }
    auto view = local_view(tx.db());
    std::vector<base::Uuid> ids = view.tree_ids();
    std::sort(ids.begin(), ids.end());
    for (const auto& id : ids) {
      const model::SignedMeta* meta = view.maybe_find(id);
      if (!meta || !model::is_document(model::meta_file_type(tree::meta_of(*meta)))) continue;
      // Metadata without an hmac names no body, so there is nothing to read for it.
      if (const auto& hmac = model::meta_doc_hmac(tree::meta_of(*meta)))
        bodies.push_back({id, *hmac});
    }
  }

  // The bodies are read outside the transaction, as reading a document is; each key is resolved
  // in a short read transaction of its own.
  using Outcome = Result<std::optional<RecordDamage>>;
  auto checked = runtime::try_parallel_map(bodies, integrity_read_limit(),
                                           [&](const StoredBody& b) -> Outcome {
    auto body = ks.docs.read_doc_file(b.id, b.hmac);
    if (!body) return std::unexpected(std::move(body.error()));
    // The outer result failing is a read error and ends the check. An empty inner value means no
    // body is stored under this id and hmac, which is not counted as damage.
    if (!*body) return std::nullopt;
    auto key = core::in_read_transaction(ks, [&](const core::ReadTx& tx) {
      auto view = local_view(tx.db());
      auto keychain = ks.keychain;
      return tree::decrypt_key(view, b.id, keychain);
    });
    if (!key) return std::nullopt;  // a damaged record on the way up is reported already
    // A body that fails the checked decryption is a finding and not an error, so the remaining
    // bodies are still checked.
    if (!model::decrypt_checked_document(*key, **body, b.hmac))
      return record_damage::DocumentHmacInvalid{b.id};
    return std::nullopt;
  });
  if (!checked) return std::unexpected(std::move(checked.error()));
  for (auto& c : *checked)
    if (c) out.push_back(std::move(*c));
  return out;
}

}  // namespace ks::service
