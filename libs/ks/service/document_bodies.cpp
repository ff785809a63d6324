/*
 * Checks whether a document may be written, and removes stored bodies that its metadata does not
 * name. Both the check and the clean-up resolve the given id to the document a write would land
 * on, through the same view of local changes over the last-synced table. The clean-up then
 * compares the HMACs in the file names with those in the metadata. remove_unnamed_body looks at no
 * metadata and relies on its caller to know that the body is unnamed.
 */
#include "ks/service/document_bodies.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks/core/docs.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/edits.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree.h"
#include "ks/tree/validate_changes.h"

namespace ks::service {

namespace {

namespace m = ks::model;
using MetadataTable = core::MetadataTable;
using View = tree::CachingTree<
    tree::LayeredTree<tree::CoreTree<const MetadataTable>, tree::CoreTree<const MetadataTable>>>;

// The view a write validates against: the last-synced table under the local changes.
View document_view(const core::CoreV5& db) {
  return View(tree::stage(tree::CoreTree(&db.table<core::kBaseMetadata>()),
                          tree::CoreTree(&db.table<core::kLocalMetadata>())));
}

}  // namespace

Result<void> check_document_writable(const core::Ks& core, const base::Uuid& id) {
  auto pk = core.keychain.cached_public_key();
  if (!pk) return std::unexpected(std::move(pk.error()));
  // The view points into this transaction's tables, so the transaction has to outlive it.
  auto tx = core::ro_transaction(core);
  auto view = document_view(tx.db());
  auto doc = tree::detail::written_document(view, id);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto deleted = tree::is_deleted(view, m::meta_id(*doc));
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  // Tested before the access check, so a deleted document is reported as nonexistent even to an
  // account that could not write it.
  if (*deleted) return fail(KsErrKind::FileNonexistent);
  auto ok = tree::detail::writable(view, *pk, m::meta_id(*doc));
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!*ok) return fail(KsErrKind::InsufficientPermission);
  return {};
}

Result<void> drop_replaced_bodies(const core::Ks& core, const base::Uuid& id) {
  return core::in_write_transaction(core, [&](core::WriteTx& tx) -> Result<void> {
    const core::CoreV5& db = tx.db();
    const tree::CoreTree base_tree(&db.table<core::kBaseMetadata>());
    const tree::CoreTree local_tree(&db.table<core::kLocalMetadata>());
    auto view = document_view(db);
    auto doc = tree::detail::written_document(view, id);
    if (!doc) return std::unexpected(std::move(doc.error()));
    const base::Uuid target = m::meta_id(*doc);
    // Holds at most two HMACs, one from each table. They are read separately because the layered
    // view would show only the local one, and the last-synced body would then be deleted. If
    // neither table names a body, every complete body of this document goes.
    std::vector<m::Hmac> named;
    for (const m::SignedMeta* file : {base_tree.maybe_find(target), local_tree.maybe_find(target)})
      if (file)
        if (const auto& hmac = m::meta_doc_hmac(tree::meta_of(*file))) named.push_back(*hmac);

    const std::string dir = core::documents_dir(core.docs.writeable_path());
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) {
      // No folder means that no body was stored yet, so there is nothing to remove.
      if (errno == ENOENT) return {};
      return fail(KsErrKind::unexpected("could not list the document store"));
    }
    const std::string prefix = target.to_string() + "-";
    std::vector<m::Hmac> replaced;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call, also after a `continue`, so that a value left by the loop body is
    // not taken for a read error.
    for (errno = 0; const dirent* e = ::readdir(d.get()); errno = 0) {
      const std::string_view name = e->d_name;
      if (!name.starts_with(prefix) || name.find("pending") != std::string_view::npos) continue;
      auto key = core::parse_document_file_name(name);
      if (!key || key->id != target) continue;
      // Only collected here: whether a directory scan still returns entries removed during it is
      // unspecified, so deleting waits until the scan is complete.
      if (std::find(named.begin(), named.end(), key->hmac) == named.end())
        replaced.push_back(key->hmac);
    }
    if (errno != 0) return fail(KsErrKind::unexpected("could not list the document store"));
    // The first failed delete ends the run with its error; bodies already deleted stay deleted,
    // and a later call finds the rest.
    for (const auto& hmac : replaced)
      if (auto r = core.docs.delete_doc_file(target, hmac); !r) return r;
    return {};
  });
}

void remove_unnamed_body(const core::Ks& core, const base::Uuid& id, const model::Hmac& hmac,
                         const core::PendingDocWrite& pending, bool moved) {
  // After the move the pending path no longer exists, so the body has to be removed under its
  // final name.
  if (moved) {
    log_and_ignore(core.docs.delete_doc_file(id, hmac));
    return;
  }
  std::error_code ec;
  // A file that is already gone does not set `ec`, so only real failures are logged.
  std::filesystem::remove(pending.pending_path, ec);
  if (ec) log_and_ignore(Result<void>(std::unexpected(ks_err_from_io_error(ec))));
}

}  // namespace ks::service
