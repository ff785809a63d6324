#include "ks/sync/cleanup.h"

#include <utility>

#include "ks/io/docs.h"
#include "ks/io/transactions.h"
#include "ks/ks.h"
#include "ks/model/tree.h"

namespace ks::sync {

namespace {

template <class Table>
void add_referenced(const Table& table, io::DocFileKeys& keys) {
  for (const auto& [id, meta] : table.get()) {
    if (const auto& hmac = model::meta_doc_hmac(model::meta_of(meta))) keys.insert({id, *hmac});
  }
}

}  // namespace

Result<void> cleanup_document_store(const Ks& ks) {
  auto tx = io::rw_transaction(ks);
  if (!tx) return std::unexpected(std::move(tx.error()));
  io::DocFileKeys referenced;
  add_referenced((*tx)->table<io::kBaseMetadata>(), referenced);
  add_referenced((*tx)->table<io::kLocalMetadata>(), referenced);
  auto cleaned = ks.docs.create_documents_dir();
  if (cleaned) cleaned = ks.docs.retain_doc_files(referenced, io::DocStore::StalePending::Keep);
  // Nothing was changed; the commit only gives the locks back.
  auto committed = tx->commit();
  if (!cleaned) return cleaned;
  return committed;
}

}  // namespace ks::sync
