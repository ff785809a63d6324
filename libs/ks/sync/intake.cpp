#include "ks/sync/intake.h"

#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/debug.h"
#include "ks/api/error_convert.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/diag/logging.h"
#include "ks/encoding/fixed.h"
#include "ks/net/endpoints.h"
#include "ks/sync/blame.h"
#include "ks/sync/push.h"
#include "ks/sync/trust.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/validate.h"

namespace ks::sync {

namespace {

namespace m = model;
using base::Uuid;

bool same_bytes(const m::SignedMeta& a, const m::SignedMeta& b) {
  return encoding::encode_fixed(a) == encoding::encode_fixed(b);
}

void log_refused(const Uuid& id, std::string_view why) {
  KS_LOG(diag::Level::Warn, kSyncerTarget, "pulled metadata refused", diag::field("id", id),
         diag::field("reason", why));
}

// The last-synced table without the files the server no longer lists: what the pull's prune
// leaves of it before the merge (which keeps this account's root whatever the listing says).
class ListedBase {
 public:
  ListedBase(const core::MetadataTable& base, const std::set<Uuid>* listed,
             const m::PublicKey& account)
      : base_(base), listed_(listed), account_(account) {}
  const m::SignedMeta* maybe_find(const Uuid& id) const {
    const m::SignedMeta* f = base_.get(id);
    return f && gone(id, *f) ? nullptr : f;
  }
  std::vector<Uuid> tree_ids() const {
    std::vector<Uuid> ids = base_.keys();
    if (listed_) std::erase_if(ids, [&](const Uuid& id) { return gone(id, *base_.get(id)); });
    return ids;
  }

 private:
  bool gone(const Uuid& id, const m::SignedMeta& f) const {
    if (!listed_ || listed_->contains(id)) return false;
    const m::Meta& meta = tree::meta_of(f);
    return !(tree::is_root(meta) && m::meta_owner(meta) == account_);
  }

  const core::MetadataTable& base_;
  const std::set<Uuid>* listed_;
  const m::PublicKey& account_;
};

// Refuses the taken records that would leave the tree failing a rule of its shape, and judges the
// others again without them, until the taken records leave a tree that keeps the rules. Each
// round refuses at least one record, so there are at most as many rounds as records. The tree
// is the one the merge meets: a file the server no longer lists (a share withdrawn, a folder
// deleted above its top) goes before the merge, and breaks no rule of what stays.
void hold_to_shape(const core::MetadataTable& base, std::span<const m::SignedMeta> received,
                   Judge& judge, const m::PublicKey& account, const std::set<Uuid>* listed) {
  for (;;) {
    std::vector<m::SignedMeta> staged;
    tree::IdMap<std::size_t> taken_at;
    for (std::size_t i : judge.order()) {
      if (judge.verdict(i) != Verdict::Accepted) continue;
      staged.push_back(received[i]);
      taken_at.emplace(tree::signed_id(received[i]), i);
    }
    if (staged.empty()) return;
    tree::CachingTree view(
        tree::stage(ListedBase(base, listed, account), tree::MetaList(std::move(staged))));
    auto shape = tree::validate_received_shape(view, account);
    if (shape) return;
    const auto guilty = blame(shape.error(), view,
                              [&](const Uuid& id) { return taken_at.contains(id); });
    if (guilty.empty()) {
      KS_LOG(diag::Level::Warn, kSyncerTarget,
             "the server's tree breaks a rule no pulled change is to blame for",
             diag::field("failure", base::debug_string(shape.error().kind())));
      return;
    }
    const std::string why =
        "it would leave the tree invalid (" + base::debug_string(shape.error().kind()) + ")";
    for (const Uuid& id : guilty) judge.refuse(taken_at.at(id), why);
    judge.run();
  }
}

}  // namespace

Result<IntakeResult> accept_remote(const core::MetadataTable& base,
                                   std::span<const m::SignedMeta> received,
                                   const core::Keychain& keychain,
                                   const std::set<Uuid>* listed) {
  IntakeResult out;
  // A reply that names a file twice leaves it open which entry the server means, and judging
  // one while merging the other would let a forged entry ride on an honest one.
  {
    tree::IdSet seen;
    for (const auto& f : received) {
      if (!seen.insert(tree::signed_id(f)).second)
        return fail(KsErrKind::unexpected("the server's reply names file " +
                                          tree::signed_id(f).to_string() +
                                          " twice; nothing of it was taken in"));
    }
  }
  auto account = keychain.cached_public_key();
  if (!account) return std::unexpected(std::move(account.error()));
  // What equals our last-synced record byte for byte is ours already.
  std::vector<std::size_t> entries;
  for (std::size_t i = 0; i < received.size(); ++i) {
    const m::SignedMeta* synced = base.get().empty() ? nullptr : base.get(tree::signed_id(received[i]));
    if (!synced || !same_bytes(*synced, received[i])) entries.push_back(i);
  }
  Judge judge(base, received, entries, keychain);
  judge.run();
  hold_to_shape(base, received, judge, *account, listed);

  for (std::size_t i : entries) {
    const Uuid id = tree::signed_id(received[i]);
    switch (judge.verdict(i)) {
      case Verdict::Accepted:
        out.accepted.push_back(received[i]);
        break;
      case Verdict::Refused:
        log_refused(id, judge.reason(i));
        out.refused.push_back(Refusal{id, std::string(judge.reason(i))});
        break;
      case Verdict::Left:
        KS_LOG(diag::Level::Info, kSyncerTarget,
               "pulled metadata moves a file where this device cannot see; it leaves this device",
               diag::field("id", id));
        out.left_view.push_back(id);
        break;
      case Verdict::Dropped:
      case Verdict::Pending:
        break;
    }
  }
  out.judgements = judge.judgements();
  out.steps = judge.steps();
  return out;
}

Result<void> fetch_updates(const core::Ks& ks, core::SyncContext& context,
                           const std::set<Uuid>* listed) {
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
  auto intake = accept_remote(base, reply->file_metadata, ks.keychain, listed);
  if (!intake) return std::unexpected(std::move(intake.error()));

  std::optional<Uuid> new_root;
  if (!tx->table<core::kRoot>().get()) {
    // Another user's root may reach us through a share; ours is the one we own.
    for (const auto& f : intake->accepted) {
      const m::Meta& meta = tree::meta_of(f);
      if (tree::is_root(meta) && m::meta_owner(meta) == *public_key) {
        new_root = tree::signed_id(f);
        break;
      }
    }
    if (!new_root) return fail(KsErrKind::RootNonexistent);
  }
  context.remote_changes = std::move(intake->accepted);
  // A refused change is asked for again by every later pull until it is replaced or can be
  // trusted: the version stays where it was, so this device never builds on a server state it
  // did not take in. What was accepted is merged now and comes back equal, and so is dropped.
  context.as_of_version =
      intake->refused.empty() ? reply->as_of_metadata_version : context.since_version;
  context.new_root = new_root;
  context.left_view = std::move(intake->left_view);
  context.refused.clear();
  for (auto& r : intake->refused) context.refused.emplace_back(r.id, std::move(r.reason));
  return {};
}

std::string refused_changes_summary(const core::Ks& ks) {
  std::lock_guard lock(ks.sync_guard->mu);
  const auto& refused = ks.sync_guard->value.refused;
  if (refused.empty()) return {};
  const std::size_t n = refused.size();
  return (n == 1 ? std::string("1 change from the server was refused")
                 : std::to_string(n) + " changes from the server were refused") +
         " (" + refused.front().second + "); the log names each file";
}

}  // namespace ks::sync
