#include "ks/sync/intake.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/debug.h"
#include "ks/api/error_convert.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/diag/logging.h"
#include "ks/encoding/fixed.h"
#include "ks/model/signed.h"
#include "ks/net/doc_fetch.h"
#include "ks/net/endpoints.h"
#include "ks/runtime/parallel_map.h"
#include "ks/sync/push.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/tree_shape.h"

namespace ks::sync {

namespace {

namespace m = model;
using base::Uuid;

constexpr std::string_view kBadSignature = "its signature does not verify";
constexpr std::string_view kOwnerChanged = "it changes the file's owner";
constexpr std::string_view kOwnerNotFolders = "its owner is not its folder's owner";
constexpr std::string_view kClaimsAccount = "it claims this account's ownership unsigned by it";
constexpr std::string_view kNoAuthority = "its signer may not write it";
constexpr std::string_view kLeavesShare = "it leaves the shared folder its signer may write";

bool same_bytes(const m::SignedMeta& a, const m::SignedMeta& b) {
  return encoding::encode_fixed(a) == encoding::encode_fixed(b);
}

bool grants_write(const m::Meta& meta, const m::PublicKey& signer) {
  // A grant withdrawn since still counts: what its holder signed while it stood is theirs.
  for (const auto& grant : m::meta_user_access_keys(meta))
    if (grant.encrypted_for == signer && grant.mode >= m::UserAccessMode::Write) return true;
  return false;
}

// Judges the received files of one reply against the last-synced table. A file's trusted
// version is its received one while that is accepted, else its last-synced one; only trusted
// versions speak for other files.
class Judge {
 public:
  Judge(const core::MetadataTable& base, std::span<const m::SignedMeta> received,
        std::vector<std::size_t> entries, const m::PublicKey& account)
      : base_(base), received_(received), entries_(std::move(entries)), account_(account),
        accepted_(received.size(), false), reason_(received.size()),
        leaned_on_by_(received.size()) {
    for (std::size_t i : entries_) index_.emplace(tree::signed_id(received_[i]), i);
  }

  void run(std::size_t& judgements) {
    std::deque<std::size_t> work;
    // A signature check is most of what a received file costs; they share nothing.
    const auto verified = runtime::parallel_map(
        entries_, net::fetch_limit(),
        [&](std::size_t i) { return static_cast<char>(m::verify(received_[i]).has_value()); });
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      const std::size_t i = entries_[k];
      if (verified[k]) {
        accepted_[i] = true;
      } else {
        reason_[i] = kBadSignature;
      }
    }
    for (std::size_t i : parents_first()) work.push_back(i);
    while (!work.empty()) {
      const std::size_t i = work.front();
      work.pop_front();
      if (!accepted_[i]) continue;
      ++judgements;
      auto why = judge(i);
      if (!why) continue;
      // Refusal is final, so each file is refused once and its dependents are looked at again
      // only then: the judging stays linear in what leaned on what.
      accepted_[i] = false;
      reason_[i] = *why;
      for (std::size_t d : leaned_on_by_[i]) work.push_back(d);
      leaned_on_by_[i].clear();
    }
  }

  bool accepted(std::size_t i) const { return accepted_[i]; }
  std::string_view reason(std::size_t i) const { return reason_[i]; }

  const m::SignedMeta* trusted(const Uuid& id) const {
    if (auto it = index_.find(id); it != index_.end() && accepted_[it->second])
      return &received_[it->second];
    return base_.get(id);
  }
  std::optional<std::size_t> received_index(const Uuid& id) const {
    if (auto it = index_.find(id); it != index_.end()) return it->second;
    return std::nullopt;
  }

  // The received files ordered so that a file's received parent comes before it (a cycle in
  // what the server sent is cut where it closes).
  std::vector<std::size_t> parents_first() const {
    std::vector<std::size_t> order;
    order.reserve(entries_.size());
    std::vector<char> placed(received_.size(), 0);
    for (std::size_t start : entries_) {
      std::vector<std::size_t> path;
      tree::IdSet on_path;
      std::size_t at = start;
      while (!placed[at] && on_path.insert(tree::signed_id(received_[at])).second) {
        path.push_back(at);
        const m::Meta& meta = tree::meta_of(received_[at]);
        if (tree::is_root(meta)) break;
        auto it = index_.find(m::meta_parent(meta));
        if (it == index_.end()) break;
        at = it->second;
      }
      for (auto p = path.rbegin(); p != path.rend(); ++p) {
        placed[*p] = 1;
        order.push_back(*p);
      }
    }
    return order;
  }

 private:
  // A received file whose trusted version `i`'s verdict read.
  void lean(std::size_t i, const Uuid& id) {
    if (auto it = index_.find(id); it != index_.end() && it->second != i && accepted_[it->second])
      leaned_on_by_[it->second].push_back(i);
  }

  const m::SignedMeta* trusted_for(std::size_t i, const Uuid& id) {
    lean(i, id);
    return trusted(id);
  }

  struct Chain {
    // The topmost file reached through trusted parents, and whether it is a root.
    std::optional<Uuid> top;
    bool rooted = false;
    bool signer_may_write = false;
  };

  // Walks up the trusted versions from `start` through parents (and, for attachments folders,
  // their documents), noting whether any grants `signer` write and where the parents end.
  Chain walk(std::size_t i, const Uuid& start, const m::PublicKey& signer) {
    Chain out;
    tree::IdSet passed;
    std::vector<Uuid> stack{start};
    bool on_parent_line = true;
    while (!stack.empty()) {
      const Uuid at = stack.back();
      stack.pop_back();
      if (!passed.insert(at).second) continue;
      const m::SignedMeta* f = trusted_for(i, at);
      if (!f) {
        on_parent_line = false;
        continue;
      }
      const m::Meta& meta = tree::meta_of(*f);
      if (grants_write(meta, signer)) out.signer_may_write = true;
      if (on_parent_line) out.top = at;
      if (const auto* of = m::meta_attachment_of(meta)) stack.insert(stack.begin(), of->id);
      if (tree::is_root(meta)) {
        if (on_parent_line) out.rooted = true;
        on_parent_line = false;
        continue;
      }
      stack.push_back(m::meta_parent(meta));
    }
    return out;
  }

  std::optional<std::string_view> judge(std::size_t i) {
    const m::SignedMeta& file = received_[i];
    const m::Meta& meta = tree::meta_of(file);
    const Uuid id = m::meta_id(meta);
    const m::PublicKey& signer = file.public_key;
    const m::PublicKey& owner = m::meta_owner(meta);
    const m::SignedMeta* synced = base_.get(id);
    const bool root = tree::is_root(meta);

    // Ownership by structure: a synced file keeps its owner, and a file under a folder we see
    // has that folder's owner, whatever the record claims.
    if (synced && m::meta_owner(tree::meta_of(*synced)) != owner) return kOwnerChanged;
    const m::SignedMeta* parent = root ? nullptr : trusted_for(i, m::meta_parent(meta));
    if (parent && m::meta_owner(tree::meta_of(*parent)) != owner) return kOwnerNotFolders;
    if (!parent && !synced && owner == account_ && signer != account_) return kClaimsAccount;
    if (signer == owner) return std::nullopt;

    // Grants count from the file's own last-synced version and from trusted versions of the
    // folders above its old and its new place, never from the record being judged.
    if (synced && grants_write(tree::meta_of(*synced), signer)) return std::nullopt;
    Chain now = root || !parent ? Chain{} : walk(i, m::meta_parent(meta), signer);
    if (now.signer_may_write) return std::nullopt;
    Chain before;
    if (synced && !tree::is_root(tree::meta_of(*synced))) {
      before = walk(i, m::meta_parent(tree::meta_of(*synced)), signer);
      if (before.signer_may_write) return std::nullopt;
    }

    if (!parent && !synced && !root) {
      // The top of something shared with us, new here: above it we see nothing, so the record's
      // own grants are all there is to show who may write it. Whatever it says binds only
      // itself and what comes to lie below it, which takes its owner from it.
      if (grants_write(meta, signer)) return std::nullopt;
      return kNoAuthority;
    }

    // Inside a tree shared with us whose upper folders we cannot see, the signer's grant may sit
    // on one of those folders: such a change cannot be judged here. It is taken when its
    // signature holds (checked), it changes no owner (checked above) and it stays inside that
    // shared tree: its old and new places top out at the same folder whose parent we cannot
    // see, which is not this account's own. So a stranger may at worst change what another
    // user shares with us, as that user's writers can, and never anything of our own tree.
    const bool in_share_now = parent ? (now.top && !now.rooted) : false;
    const bool share_top_itself = !parent && synced && !root;
    if (share_top_itself) {
      const m::Meta& s = tree::meta_of(*synced);
      const bool was_top = !trusted_for(i, m::meta_parent(s));
      return was_top && owner != account_ ? std::nullopt : std::optional(kLeavesShare);
    }
    if (!in_share_now || owner == account_) return kNoAuthority;
    if (synced && !tree::is_root(tree::meta_of(*synced))) {
      const bool same_share = before.top && !before.rooted && *before.top == *now.top;
      const bool from_top = !before.top && !trusted_for(i, m::meta_parent(tree::meta_of(*synced)));
      if (!same_share && !from_top) return kLeavesShare;
    }
    return std::nullopt;
  }

  const core::MetadataTable& base_;
  std::span<const m::SignedMeta> received_;
  std::vector<std::size_t> entries_;
  const m::PublicKey& account_;
  tree::IdMap<std::size_t> index_;
  std::vector<bool> accepted_;
  std::vector<std::string_view> reason_;
  std::vector<std::vector<std::size_t>> leaned_on_by_;
};

void log_refused(const Uuid& id, std::string_view why) {
  KS_LOG(diag::Level::Warn, kSyncerTarget, "pulled metadata refused", diag::field("id", id),
         diag::field("reason", why));
}

}  // namespace

Result<IntakeResult> accept_remote(const core::MetadataTable& base,
                                   std::span<const m::SignedMeta> received,
                                   const m::PublicKey& account) {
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
  // What equals our last-synced record byte for byte is ours already.
  std::vector<std::size_t> entries;
  for (std::size_t i = 0; i < received.size(); ++i) {
    const m::SignedMeta* synced = base.get(tree::signed_id(received[i]));
    if (!synced || !same_bytes(*synced, received[i])) entries.push_back(i);
  }
  Judge judge(base, received, entries, account);
  judge.run(out.judgements);

  // Of the trusted files, those this device can place: a file is placed under a folder only when
  // that folder is placed itself (or last-synced), so no taken file hangs from one left out.
  std::vector<char> taken(received.size(), 0);
  auto placed = [&](const Uuid& id) {
    if (auto i = judge.received_index(id); i && judge.accepted(*i)) return taken[*i] != 0;
    return base.get(id) != nullptr;
  };
  auto take = [&](std::size_t i) {
    const m::Meta& meta = tree::meta_of(received[i]);
    if (tree::is_root(meta) || placed(m::meta_parent(meta))) return true;
    if (const auto* attachment = m::meta_attachment_of(meta); attachment && placed(attachment->id))
      return true;
    if (m::meta_is_deleted(meta)) return true;
    for (const auto& grant : m::meta_user_access_keys(meta))
      if (grant.encrypted_for == account) return true;
    return false;
  };
  const auto order = judge.parents_first();
  // A second round places attachments folders whose document came later in the order.
  for (int round = 0; round < 2; ++round)
    for (std::size_t i : order)
      if (judge.accepted(i) && !taken[i]) taken[i] = take(i);

  for (std::size_t i : entries) {
    const Uuid id = tree::signed_id(received[i]);
    if (!judge.accepted(i)) {
      log_refused(id, judge.reason(i));
      out.refused.push_back(Refusal{id, std::string(judge.reason(i))});
      continue;
    }
    if (taken[i]) out.accepted.push_back(received[i]);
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
