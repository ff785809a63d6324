#include "ks/sync/intake.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/codec/varint.h"
#include "base/debug.h"
#include "ks/api/error_convert.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/diag/logging.h"
#include "ks/encoding/fixed.h"
#include "ks/net/endpoints.h"
#include "ks/sync/access_check.h"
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

// Whether the pulled record is the last-synced one, byte for byte: the table's own encoding of
// it against the stored bytes, so that the records a push brings back on the next pull (every one
// of them after a first sync) are neither decoded from the table nor kept decoded.
bool same_as_synced(const core::MetadataTable& base, const m::SignedMeta& pulled) {
  thread_local base::Bytes encoded;
  encoded.clear();
  base::codec::VarintWriter w(encoded);
  base::codec::encode_value(w, pulled);
  return base.holds_encoding(tree::signed_id(pulled), encoded);
}

void log_refused(const Uuid& id, std::string_view why) {
  KS_LOG(diag::Level::Warn, kSyncerTarget, "pulled metadata refused", diag::field("id", id),
         diag::field("reason", why));
}

// The last-synced table without the files the server no longer lists and those that leave with
// such a folder: what the pull's prune leaves of it before the merge (which keeps this account's
// root whatever the listing says).
class ListedBase {
 public:
  ListedBase(const core::MetadataTable& base, const std::set<Uuid>* listed,
             const m::PublicKey& account, const tree::IdSet& leaving)
      : base_(base), listed_(listed), account_(account), leaving_(leaving) {}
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
    if (!listed_) return false;
    if (leaving_.contains(id)) return true;
    return !listed_->contains(id) && !own_root(f);
  }
  bool own_root(const m::SignedMeta& f) const {
    const m::Meta& meta = tree::meta_of(f);
    return tree::is_root(meta) && m::meta_owner(meta) == account_;
  }

  const core::MetadataTable& base_;
  const std::set<Uuid>* listed_;
  const m::PublicKey& account_;
  const tree::IdSet& leaving_;
};

// The files the server still lists that go all the same with a folder it no longer lists. A
// file whose pulled record is refused keeps its last-synced place, and when that folder leaves
// the listing in the same pull (moved into another's tree, a share withdrawn) the merge would
// find the file below a folder that is gone, and every sync would fail so until the record can
// be taken: an honest history this device cannot prove does that (a sharee deletes the file and
// then moves its folder out to his own tree, while this device last synced the folder in the
// account's own tree). No version this device trusts places the file anywhere else, so it leaves
// this device's view with its folder, as the prune makes the folder go: with what lies below it
// once the pull is taken (a taken record placed there included) and its documents' attachments
// folders. The prune keeps an unpushed edit of it as a copy, and moves what only this device
// made there under the root. A refusal of a file whose folder stays never comes here: a
// stranger's record cannot make a file go that is still listed below a folder this device
// keeps.
tree::IdSet leaving_with_folders(const core::MetadataTable& base,
                                 std::span<const m::SignedMeta> received, const Judge& judge,
                                 const m::PublicKey& account, const std::set<Uuid>* listed) {
  tree::IdSet out;
  if (!listed) return out;
  const tree::IdSet nothing;
  const ListedBase kept(base, listed, account, nothing);
  std::vector<Uuid> stack;
  for (std::size_t i : judge.order()) {
    if (judge.verdict(i) != Verdict::Refused) continue;
    const Uuid id = tree::signed_id(received[i]);
    const m::SignedMeta* was = base.get(id);
    if (!was || !kept.maybe_find(id)) continue;
    const m::Meta& meta = tree::meta_of(*was);
    if (tree::is_root(meta) || !base.get(m::meta_parent(meta)) ||
        kept.maybe_find(m::meta_parent(meta)))
      continue;
    // What a tree may hold without its folder stays: a file deleted by its own flag, the top of
    // a share this account received, an attachments folder whose document stays.
    if (m::meta_is_deleted(meta) || has_key_for(meta, account)) continue;
    if (const auto* of = m::meta_attachment_of(meta); of && kept.maybe_find(of->id)) continue;
    if (out.insert(id).second) stack.push_back(id);
  }
  if (stack.empty()) return out;
  // Where each file is once the pull is taken: its taken record, else its last-synced one.
  tree::IdMap<const m::Meta*> placed;
  for (const auto& [id, f] : base.get()) placed.emplace(id, &tree::meta_of(f));
  for (std::size_t i : judge.order())
    if (judge.verdict(i) == Verdict::Accepted)
      placed.insert_or_assign(tree::signed_id(received[i]), &tree::meta_of(received[i]));
  tree::IdMap<std::vector<Uuid>> below;
  for (const auto& [id, meta] : placed) {
    if (tree::is_root(*meta)) continue;
    below[m::meta_parent(*meta)].push_back(id);
    if (const auto* of = m::meta_attachment_of(*meta)) below[of->id].push_back(id);
  }
  while (!stack.empty()) {
    const Uuid at = stack.back();
    stack.pop_back();
    auto it = below.find(at);
    if (it == below.end()) continue;
    for (const Uuid& id : it->second)
      if (out.insert(id).second) stack.push_back(id);
  }
  return out;
}

// The taken files among every group of live files that share one name in one folder (equal name
// HMACs, as the tree's own check compares them), where the check names the first group only:
// a stranger's share of many same-named pairs is refused in one round, not in one per pair.
template <class View, class Taken>
std::vector<Uuid> every_path_conflict(View& view, Taken&& taken) {
  std::map<m::Hmac, std::vector<Uuid>> named;
  for (const auto& id : view.tree_ids()) {
    auto deleted = tree::is_deleted(view, id);
    if (!deleted || *deleted) continue;
    const m::SignedMeta* file = view.maybe_find(id);
    if (!file) continue;
    const m::Meta& meta = tree::meta_of(*file);
    if (tree::is_root(meta) || !view.maybe_find(m::meta_parent(meta))) continue;
    named[m::meta_name(meta).hmac].push_back(id);
  }
  std::vector<Uuid> out;
  for (const auto& [hmac, ids] : named) {
    if (ids.size() < 2) continue;
    for (const Uuid& id : ids)
      if (taken(id)) out.push_back(id);
  }
  return out;
}

// Refuses the taken records that would leave the tree failing a rule of its shape, and judges
// again what leaned on them, until the taken records leave a tree that keeps the rules. Each
// round refuses at least one record, so there are at most as many rounds as records, and each
// judges only the records the refusal reaches. The tree
// is the one the merge meets: a file the server no longer lists (a share withdrawn, a folder
// deleted above its top), or one that leaves with such a folder, goes before the merge, and
// breaks no rule of what stays. Returns the files that leave with a folder the server no longer
// lists (leaving_with_folders), as the last verdicts make them.
tree::IdSet hold_to_shape(const core::MetadataTable& base, std::span<const m::SignedMeta> received,
                          Judge& judge, const m::PublicKey& account,
                          const std::set<Uuid>* listed) {
  for (;;) {
    tree::IdSet leaving = leaving_with_folders(base, received, judge, account, listed);
    std::vector<m::SignedMeta> staged;
    tree::IdMap<std::size_t> taken_at;
    for (std::size_t i : judge.order()) {
      if (judge.verdict(i) != Verdict::Accepted) continue;
      if (leaving.contains(tree::signed_id(received[i]))) continue;
      staged.push_back(received[i]);
      taken_at.emplace(tree::signed_id(received[i]), i);
    }
    if (staged.empty()) return leaving;
    tree::CachingTree view(tree::stage(ListedBase(base, listed, account, leaving),
                                       tree::MetaList(std::move(staged))));
    auto shape = tree::validate_received_shape(view, account);
    if (shape) return leaving;
    auto taken = [&](const Uuid& id) { return taken_at.contains(id); };
    auto guilty = blame(shape.error(), view, taken);
    if (const ValidationFailure* f = shape.error().kind().validation_failure();
        f && f->tag() == ValidationFailure::PathConflict && !guilty.empty()) {
      tree::IdSet known(guilty.begin(), guilty.end());
      for (const Uuid& id : every_path_conflict(view, taken))
        if (known.insert(id).second) guilty.push_back(id);
    }
    if (guilty.empty()) {
      KS_LOG(diag::Level::Warn, kSyncerTarget,
             "the server's tree breaks a rule no pulled change is to blame for",
             diag::field("failure", base::debug_string(shape.error().kind())));
      return leaving;
    }
    const std::string why =
        "it would leave the tree invalid (" + base::debug_string(shape.error().kind()) + ")";
    for (const Uuid& id : guilty) judge.refuse(taken_at.at(id), why);
    judge.run();
  }
}

// A share's top, as this device sees it, that a refused record moves into another's tree, signed
// by one who is not its last-synced owner and refused for that signer's authority alone (the
// limit in trust.h): that authority is read from the file's last-synced version and from nothing
// above it, which this device cannot see, so while the server holds this record every pull
// refuses it again. A refusal for the tree the record would leave, or one a body could turn,
// or one of a file whose folder this device sees (whose authority a later record of that folder
// can change), may end at a later pull, and is only held back.
bool refused_for_good(const core::MetadataTable& base, std::span<const m::SignedMeta> received,
                      Judge& judge, std::size_t i, const m::SignedMeta& was) {
  const m::Meta& before = tree::meta_of(was);
  if (tree::is_root(before) || received[i].public_key == m::meta_owner(before)) return false;
  const Uuid& parent = m::meta_parent(before);
  if (parent == m::meta_id(before) || base.get(parent)) return false;
  if (judge.index_of(parent)) return false;
  return judge.refused_for_authority_alone(i);
}

// The files that such a top's move gave its new owner with it: a refused record of another's
// file, signed by the top's signer and naming the top's new owner, whose folders in this pull
// lead up to the top through refused records of the same signer and owner. While the server
// holds the top so, each is refused again at every pull (its folder's trusted owner is not the
// one its record names), so a change made here below the top, or a link placing one of them,
// would wait for good on this device alone, as one of the top does.
std::vector<Uuid> refused_with_a_top(std::span<const m::SignedMeta> received, const Judge& judge,
                                     const std::vector<Uuid>& owner_changes,
                                     const std::vector<Uuid>& tops) {
  if (tops.empty()) return {};
  const tree::IdSet top_ids(tops.begin(), tops.end());
  std::vector<Uuid> out;
  for (const Uuid& id : owner_changes) {
    if (top_ids.contains(id)) continue;
    const auto i = judge.index_of(id);
    if (!i) continue;
    const m::SignedMeta& f = received[*i];
    const m::Meta& meta = tree::meta_of(f);
    Uuid at = m::meta_parent(meta);
    bool below = false;
    for (std::size_t step = 0; step <= received.size(); ++step) {
      const auto p = judge.index_of(at);
      if (!p || judge.verdict(*p) != Verdict::Refused) break;
      const m::SignedMeta& folder = received[*p];
      const m::Meta& folder_meta = tree::meta_of(folder);
      if (folder.public_key != f.public_key || m::meta_owner(folder_meta) != m::meta_owner(meta))
        break;
      if (top_ids.contains(at)) {
        below = true;
        break;
      }
      if (m::meta_parent(folder_meta) == at) break;
      at = m::meta_parent(folder_meta);
    }
    if (below) out.push_back(id);
  }
  return out;
}

}  // namespace

Result<IntakeResult> accept_remote(const core::MetadataTable& base,
                                   std::span<const m::SignedMeta> received,
                                   const core::Keychain& keychain,
                                   const std::set<Uuid>* listed, const BodyFetch* bodies) {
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
    if (base.get().empty() || !same_as_synced(base, received[i])) entries.push_back(i);
  }
  Judge judge(base, received, entries, keychain);
  judge.run();
  if (bodies && *bodies) {
    // Where a verdict waits for a body: one that opens shows the signer's key (trust.h).
    bool shown = false;
    for (const auto& [i, hmac] : judge.bodies_wanted()) {
      const Uuid id = tree::signed_id(received[i]);
      auto body = (*bodies)(id, hmac);
      if (!body) continue;
      if (judge.body_arrived(i, *body)) {
        shown = true;
      } else {
        KS_LOG(diag::Level::Warn, kSyncerTarget,
               "a pulled document's body does not open to the content its metadata names",
               diag::field("id", id));
      }
    }
    if (shown) judge.run();
  }
  const tree::IdSet leaving = hold_to_shape(base, received, judge, *account, listed);

  for (std::size_t i : entries) {
    const Uuid id = tree::signed_id(received[i]);
    switch (judge.verdict(i)) {
      case Verdict::Accepted:
        if (leaving.contains(id)) {
          KS_LOG(diag::Level::Info, kSyncerTarget,
                 "pulled metadata places a file below one that leaves with its folder; it leaves "
                 "this device",
                 diag::field("id", id));
          break;
        }
        out.accepted.push_back(received[i]);
        break;
      case Verdict::Refused:
        log_refused(id, judge.reason(i));
        out.refused.push_back(Refusal{id, std::string(judge.reason(i))});
        if (m::meta_is_deleted(tree::meta_of(received[i]))) out.refused_deletions.push_back(id);
        // Another's file given another owner: the server may hold it in that owner's tree (this
        // device could not see who moved it). Of a file of this account's own, which this device
        // sees whole, such a record is a forgery: nothing waits on it.
        if (const m::SignedMeta* was = base.get(id);
            was && m::meta_owner(tree::meta_of(*was)) != *account &&
            m::meta_owner(tree::meta_of(*was)) != m::meta_owner(tree::meta_of(received[i]))) {
          out.refused_owner_changes.push_back(id);
          if (refused_for_good(base, received, judge, i, *was))
            out.owner_changes_refused_for_good.push_back(id);
        }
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
  {
    auto below = refused_with_a_top(received, judge, out.refused_owner_changes,
                                     out.owner_changes_refused_for_good);
    out.owner_changes_refused_for_good.insert(out.owner_changes_refused_for_good.end(),
                                              below.begin(), below.end());
  }
  // In the last-synced table's order, so that the same tables and reply make the same list; what
  // the server no longer lists goes in the prune anyway.
  if (!leaving.empty()) {
    for (const Uuid& id : base.keys()) {
      if (!leaving.contains(id) || !listed->contains(id)) continue;
      KS_LOG(diag::Level::Warn, kSyncerTarget,
             "a file leaves this device with a folder the server no longer lists: no record this "
             "device takes places it elsewhere",
             diag::field("id", id));
      out.left_with_folder.push_back(id);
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
  const BodyFetch bodies = [&](const Uuid& id,
                               const m::Hmac& hmac) -> std::optional<m::EncryptedDocument> {
    auto body = net::fetch_document_content(ks.client, **account, id, hmac);
    if (!body) {
      KS_LOG(diag::Level::Info, kSyncerTarget,
             "the body a refused change names could not be fetched; it stays refused",
             diag::field("id", id));
      return std::nullopt;
    }
    return std::move(body->content);
  };
  auto intake = accept_remote(base, reply->file_metadata, ks.keychain, listed, &bodies);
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
  context.came_to_account.clear();
  context.left_account.clear();
  for (const auto& f : intake->accepted) {
    const Uuid& id = tree::signed_id(f);
    const m::SignedMeta* was = base.get().empty() ? nullptr : base.get(id);
    const bool ours_before = was && m::meta_owner(tree::meta_of(*was)) == *public_key;
    if (m::meta_owner(tree::meta_of(f)) != *public_key) {
      if (ours_before && f.public_key != *public_key) context.left_account.push_back(id);
      continue;
    }
    if (!ours_before) context.came_to_account.push_back(id);
  }
  context.remote_changes = std::move(intake->accepted);
  // A refused change is asked for again by every later pull until it is replaced or can be
  // trusted: the version stays where it was, so this device never builds on a server state it
  // did not take in. What was accepted is merged now and comes back equal, and so is dropped.
  context.as_of_version =
      intake->refused.empty() ? reply->as_of_metadata_version : context.since_version;
  context.new_root = new_root;
  context.left_view = std::move(intake->left_view);
  context.left_with_folder = std::move(intake->left_with_folder);
  context.refused.clear();
  for (auto& r : intake->refused) context.refused.emplace_back(r.id, std::move(r.reason));
  context.refused_deletions = std::move(intake->refused_deletions);
  context.refused_owner_changes = std::move(intake->refused_owner_changes);
  context.owner_changes_refused_for_good = std::move(intake->owner_changes_refused_for_good);
  // One pass over the reply: it may hold every file of the account.
  context.refused_records.clear();
  tree::IdSet refused_ids;
  for (const auto& [id, why] : context.refused) refused_ids.insert(id);
  if (!refused_ids.empty()) {
    for (const auto& f : reply->file_metadata)
      if (refused_ids.erase(tree::signed_id(f)) > 0) context.refused_records.push_back(f);
  }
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
