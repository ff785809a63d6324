#include "ks/sync/cleanup.h"

#include <utility>

#include "ks/core/docs.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/tree/tree.h"

namespace ks::sync {

namespace {

template <class Table>
void add_referenced(const Table& table, core::DocFileKeys& keys) {
  for (const auto& [id, meta] : table.get()) {
    if (const auto& hmac = model::meta_doc_hmac(tree::meta_of(meta))) keys.insert({id, *hmac});
  }
}

}  // namespace

Result<void> cleanup_document_store(const core::Ks& ks) {
  auto tx = core::rw_transaction(ks);
  if (!tx) return std::unexpected(std::move(tx.error()));
  core::DocFileKeys referenced;
  add_referenced((*tx)->table<core::kBaseMetadata>(), referenced);
  add_referenced((*tx)->table<core::kLocalMetadata>(), referenced);
  auto cleaned = ks.docs.create_documents_dir();
  if (cleaned) cleaned = ks.docs.retain_doc_files(referenced);
  // Nothing was changed; the commit only gives the locks back.
  auto committed = tx->commit();
  if (!cleaned) return cleaned;
  return committed;
}

}  // namespace ks::sync
