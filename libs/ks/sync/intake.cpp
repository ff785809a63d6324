#include "ks/sync/intake.h"

#include <utility>

#include "ks/api/error_convert.h"
#include "ks/net/endpoints.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/tree/core_tree.h"
#include "ks/model/signed.h"
#include "ks/tree/tree_shape.h"
#include "ks/diag/logging.h"
#include "ks/sync/push.h"

namespace ks::sync {

namespace {

namespace m = model;
using base::Uuid;

// The last-synced table under the received files, with the received ones found by id at once
// (a reply can hold every file of the account).
class IntakeReplyView {
 public:
  IntakeReplyView(const core::MetadataTable& base, std::span<const m::SignedMeta> received,
                  const std::vector<bool>& kept)
      : base_(&base) {
    for (std::size_t i = 0; i < received.size(); ++i)
      if (kept[i]) staged_.insert_or_assign(tree::signed_id(received[i]), &received[i]);
  }
  const m::SignedMeta* maybe_find(const Uuid& id) const {
    if (auto it = staged_.find(id); it != staged_.end()) return it->second;
    return base_.maybe_find(id);
  }
  std::vector<Uuid> tree_ids() const {
    std::vector<Uuid> ids = base_.tree_ids();
    for (const auto& [id, f] : staged_)
      if (!base_.maybe_find(id)) ids.push_back(id);
    return ids;
  }

 private:
  tree::CoreTree<const core::MetadataTable> base_;
  tree::IdMap<const m::SignedMeta*> staged_;
};

bool intake_may_write(const m::Meta& meta, const m::PublicKey& signer) {
  for (const auto& grant : m::meta_user_access_keys(meta))
    if (grant.encrypted_for == signer && grant.mode >= m::UserAccessMode::Write) return true;
  return false;
}

// Whether the signer of `id` could have written it, judged on `view`.
Result<bool> intake_signer_allowed(const IntakeReplyView& view, const Uuid& id) {
  const m::SignedMeta* file = view.maybe_find(id);
  if (!file) return fail(KsErrKind::FileNonexistent);
  const m::PublicKey& signer = file->public_key;
  if (m::meta_owner(tree::meta_of(*file)) == signer) return true;
  auto above = tree::ancestors_inclusive(view, id);
  if (!above) return std::unexpected(std::move(above.error()));
  for (const auto& a : *above) {
    const m::SignedMeta* f = view.maybe_find(a);
    if (f && intake_may_write(tree::meta_of(*f), signer)) return true;
  }
  return false;
}

void log_untrusted(const Uuid& id, std::string_view why) {
  KS_LOG(diag::Level::Warn, kSyncerTarget, "pulled metadata left out", diag::field("id", id),
         diag::field("reason", why));
}

}  // namespace

Result<IntakeResult> accept_remote(const core::MetadataTable& base,
                                   std::span<const m::SignedMeta> received,
                                   const m::PublicKey& account) {
  IntakeResult out;
  std::vector<bool> kept(received.size(), true);
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (m::verify(received[i])) continue;
    kept[i] = false;
    log_untrusted(tree::signed_id(received[i]), "signature does not verify");
  }
  // A grant counts only on a file that is trusted itself, so refusing one file can take the
  // authority of files below it: repeat until nothing more is refused.
  for (bool changed = true; changed;) {
    changed = false;
    IntakeReplyView view(base, received, kept);
    for (std::size_t i = 0; i < received.size(); ++i) {
      if (!kept[i]) continue;
      auto allowed = intake_signer_allowed(view, tree::signed_id(received[i]));
      if (!allowed) return std::unexpected(std::move(allowed.error()));
      if (*allowed) continue;
      kept[i] = false;
      changed = true;
      log_untrusted(tree::signed_id(received[i]), "signer has no write access");
    }
  }
  for (std::size_t i = 0; i < received.size(); ++i)
    if (!kept[i]) out.untrusted.push_back(tree::signed_id(received[i]));

  IntakeReplyView view(base, received, kept);
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (!kept[i]) continue;
    const m::SignedMeta& file = received[i];
    const m::Meta& meta = tree::meta_of(file);
    bool take = view.maybe_find(m::meta_parent(meta)) != nullptr;
    if (!take) {
      const auto* attachment = m::meta_attachment_of(meta);
      take = attachment && view.maybe_find(attachment->id);
    }
    if (!take) take = m::meta_is_deleted(meta);
    if (!take) {
      for (const auto& grant : m::meta_user_access_keys(meta))
        if (grant.encrypted_for == account) take = true;
    }
    if (take) out.accepted.push_back(file);
  }
  return out;
}

Result<void> fetch_updates(const core::Ks& ks, core::SyncContext& context) {
  auto account = ks.keychain.cached_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto reply = net::fetch_updates(ks.client, **account, context.since_version);
  if (!reply) {
    return std::unexpected(
        api::ks_err_from_api_error<api::Route::GetUpdatesV2>(std::move(reply.error())));
  }

  auto tx = core::ro_transaction(ks);
  auto public_key = ks.keychain.cached_public_key();
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  const auto& base = tx->table<core::kBaseMetadata>();
  auto intake = accept_remote(base, reply->file_metadata, *public_key);
  if (!intake) return std::unexpected(std::move(intake.error()));

  std::vector<m::SignedMeta> accepted;
  accepted.reserve(intake->accepted.size());
  for (auto& f : intake->accepted) {
    const m::SignedMeta* synced = base.get(tree::signed_id(f));
    if (!synced || !(*synced == f)) accepted.push_back(std::move(f));
  }

  std::optional<Uuid> new_root;
  if (!tx->table<core::kRoot>().get()) {
    for (const auto& f : accepted) {
      if (tree::is_root(tree::meta_of(f))) {
        new_root = tree::signed_id(f);
        break;
      }
    }
    if (!new_root) return fail(KsErrKind::RootNonexistent);
  }
  context.remote_changes = std::move(accepted);
  context.as_of_version = reply->as_of_metadata_version;
  context.new_root = new_root;
  return {};
}

}  // namespace ks::sync
