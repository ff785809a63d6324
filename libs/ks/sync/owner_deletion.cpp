/*
 * Picks out the refused server records that this account's own local deletions may go over, then
 * sends those deletions one at a time. The selection only reads the tables; the sending works from
 * the list stored in the context, so that list must be filled first. Each deletion the server
 * accepts is committed locally before its id leaves `held_back`, so a return on an error leaves
 * that id held back.
 */
#include "ks/sync/owner_deletion.h"

#include <algorithm>
#include <utility>

#include "ks/api/error_convert.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/diag/logging.h"
#include "ks/net/endpoints.h"
#include "ks/sync/push.h"
#include "ks/tree/edits.h"
#include "ks/tree/tree.h"

namespace ks::sync {

namespace m = model;

namespace {

void warn(const KsErr& e, const base::Uuid& id) {
  KS_LOG(diag::Level::Warn, kSyncerTarget,
         "the owner's deletion over a refused server record was not sent; it stays held back",
         diag::field("id", id), diag::field("error", e));
}

}  // namespace

std::vector<m::SignedMeta> owner_deletions_over_refused(
    const core::MetadataTable& base, const core::MetadataTable& local,
    std::span<const m::SignedMeta> refused_records, const m::PublicKey& account) {
  std::vector<m::SignedMeta> out;
  for (const auto& f : refused_records) {
    const m::Meta& theirs = tree::meta_of(f);
    const base::Uuid& id = tree::signed_id(f);
    const m::SignedMeta* mine = local.get(id);
    const m::SignedMeta* was = base.get(id);
    // A file made here and never synced has no base row, so it is passed over.
    if (!mine || !was || !m::meta_is_deleted(tree::meta_of(*mine))) continue;
    // Ownership must match in both versions: a record that names a new owner is left alone even if
    // the base names this account.
    if (m::meta_is_deleted(theirs) || tree::is_root(theirs) ||
        m::meta_owner(tree::meta_of(*was)) != account || m::meta_owner(theirs) != account)
      continue;
    out.push_back(f);
  }
  return out;
}

void delete_over_refused(const core::Ks& ks, core::SyncContext& context) {
  if (context.deletions_over_refused.empty()) return;
  auto user = ks.keychain.cached_account();
  if (!user) return warn(user.error(), tree::signed_id(context.deletions_over_refused.front()));
  for (const auto& theirs : context.deletions_over_refused) {
    const base::Uuid& id = tree::signed_id(theirs);
    m::Meta meta = tree::meta_of(theirs);
    m::meta_is_deleted(meta) = true;
    auto deleted = tree::sign_meta(std::move(meta), ks.keychain);
    if (!deleted) return warn(deleted.error(), id);
    auto sent = net::send_file_metadata(ks.client, **user, {m::FileDiff{theirs, *deleted}});
    if (!sent) {
      // Read the tag before the next statement moves the error away.
      const bool refused = sent.error().tag() == api::RequestErrorTag::Endpoint;
      warn(api::ks_err_from_api_error<api::Route::UpsertFileMetadataV2>(std::move(sent.error())),
           id);
      if (!refused) return;  // the server went away: the rest fails the same
      continue;
    }
    KS_LOG(diag::Level::Info, kSyncerTarget,
           "local deletion sent over the server's record, refused here, of a file of this account",
           diag::field("id", id));
    // Opened after the send and once per file, so a later failure leaves earlier deletions
    // recorded.
    auto tx = core::rw_transaction(ks);
    if (!tx) return warn(tx.error(), id);
    auto& local = (*tx)->table<core::kLocalMetadata>();
    const m::SignedMeta* mine = local.get(id);
    // Looked up afresh: a local row that is no longer a deletion stays as an unpushed change over
    // the new base.
    if (mine && m::meta_is_deleted(tree::meta_of(*mine)))
      if (auto r = unexpected_error(local.remove(id)); !r) return warn(r.error(), id);
    if (auto r = unexpected_error((*tx)->table<core::kBaseMetadata>().insert(id, *deleted)); !r)
      return warn(r.error(), id);
    if (auto r = tx->commit(); !r) return warn(r.error(), id);
    std::erase(context.held_back, id);
  }
}

}  // namespace ks::sync
