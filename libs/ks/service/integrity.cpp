#include "ks/service/integrity.h"

#include <algorithm>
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

namespace ks::service {

namespace {


Result<void> integrity_check_tree(const core::Ks& ks) {
  return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<void> {
    auto tree = local_view(tx.db());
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
      if (name->find('/') != std::string::npos) return fail(KsErrKind::FileNameContainsSlash);
    }
    return {};
  });
}

Result<std::vector<base::Uuid>> integrity_text_documents(const core::Ks& ks) {
  return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<std::vector<base::Uuid>> {
    auto tree = local_view(tx.db());
    auto keychain = ks.keychain;
    auto files = tree::to_files(tree, keychain, tree.tree_ids(), tx->table<core::kUsernames>(), true);
    if (!files) return std::unexpected(std::move(files.error()));
    std::vector<base::Uuid> out;
    for (const auto& f : *files) {
      if (!model::is_document(f.file_type)) continue;
      if (model::document_kind_from_name(f.name) != model::DocumentKind::Text) continue;
      out.push_back(f.id);
    }
    return out;
  });
}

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
  auto entered = span.enter();
  auto result = [&]() -> Result<std::vector<IntegrityWarning>> {
    if (auto ok = integrity_check_tree(ks); !ok) return std::unexpected(std::move(ok.error()));
    if (!check_docs) return std::vector<IntegrityWarning>{};
    auto docs = integrity_text_documents(ks);
    if (!docs) return std::unexpected(std::move(docs.error()));
    using Outcome = Result<std::optional<IntegrityWarning>>;
    auto outcomes = runtime::try_parallel_map(*docs, integrity_read_limit(),
                                           [&](const base::Uuid& id) -> Outcome {
      auto content = read_document(ks, id, false);
      if (!content) return std::unexpected(std::move(content.error()));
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

}  // namespace ks::service
