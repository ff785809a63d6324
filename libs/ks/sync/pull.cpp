#include "ks/sync/pull.h"

#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/diag/logging.h"
#include "ks/sync/held_back.h"
#include "ks/sync/intake.h"
#include "ks/sync/merge.h"
#include "ks/sync/owner_deletion.h"
#include "ks/sync/prune.h"
#include "ks/sync/push.h"
#include "ks/sync/pull_docs.h"
#include "ks/sync/usernames.h"
#include "ks/tree/near_index.h"

namespace ks::sync {

namespace m = model;

void pull_crash_point(std::string_view point) {
  const char* at = std::getenv("KS_TEST_PULL_CRASH");
  if (at && point == at) std::_Exit(86);
}

Result<void> begin_pull(const core::Ks& ks, core::SyncContext& context) {
  auto tx = core::rw_transaction(ks);
  if (!tx) return std::unexpected(std::move(tx.error()));
  context = core::SyncContext{};
  // The table keeps the server's unsigned version in a signed cell, bit for bit.
  context.since_version =
      static_cast<std::uint64_t>((*tx)->table<core::kLastSynced>().get().value_or(0));
  return tx->commit();
}

Result<void> merge_and_record_pull(const core::Ks& ks, core::SyncContext& context) {
  return merge_and_record_pull(ks, context, nullptr);
}

Result<void> merge_and_record_pull(const core::Ks& ks, core::SyncContext& context,
                                   const std::set<base::Uuid>* listed) {
  std::vector<PrunedBody> bodies;
  auto recorded = core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
    // What the server no longer lists goes first, in the transaction that records the pull: the
    // intake has judged the pull's changes over the last-synced versions this removes. What
    // the intake found going with such a folder goes with it (a refused file cannot follow a
    // record elsewhere, and would hang below a folder that is gone).
    if (listed)
      if (auto r = prune_unlisted(ks, tx, *listed, bodies, context.left_with_folder); !r)
        return std::unexpected(std::move(r.error()));
    tree::IdSet refused;
    for (const auto& [id, why] : context.refused) refused.insert(id);
    tree::IdSet refused_deletions(context.refused_deletions.begin(),
                                  context.refused_deletions.end());
    // A share's top that a refused record moves into another's tree, where no later pull takes
    // that record (intake.cpp): the server holds it in the new owner's tree, where a change made
    // here over the last-synced version (a link placing it, a rename, a move, a file below it)
    // names an owner or a place the server no longer gives it. Held back, such a change would
    // wait for as long as the server holds the record, keeping this device apart from the
    // account's others; it is merged as one over a refused deletion is (what was written kept as
    // a copy), and every device shows the file as last synced. A refusal that may end at a later
    // pull holds the change back instead.
    refused_deletions.insert(context.owner_changes_refused_for_good.begin(),
                             context.owner_changes_refused_for_good.end());
    bool leaves_valid = false;
    std::vector<base::Uuid> deferred;
    auto merged = merge_in_transaction(ks, context.remote_changes, tx, refused, &leaves_valid,
                                       refused_deletions, &deferred);
    if (!merged) return std::unexpected(std::move(merged.error()));
    // Files moved where this device cannot see go after the merge, which has placed what moved
    // out from under them, and with the version that no longer hands them out again.
    if (!context.left_view.empty())
      if (auto r = prune_left_view(ks, tx, context.left_view, bodies); !r)
        return std::unexpected(std::move(r.error()));
    auto account = ks.keychain.cached_public_key();
    if (!account) return std::unexpected(std::move(account.error()));
    // The metadata tables are written no further here: a tree the merge left valid is the one
    // the commit leaves, and the next sync with nothing to do over it reads no whole tree.
    if (leaves_valid && context.left_view.empty())
      tx.tree_left_valid(tree::KnownValidTree{*account});
    context.held_back = held_back_changes(tx->table<core::kBaseMetadata>(),
                                          tx->table<core::kLocalMetadata>(), context.refused,
                                          *account, context.refused_owner_changes,
                                          context.refused_records);
    context.deletions_over_refused = owner_deletions_over_refused(
        tx->table<core::kBaseMetadata>(), tx->table<core::kLocalMetadata>(),
        context.refused_records, *account);
    for (const auto& id : deferred) {
      KS_LOG(diag::Level::Warn, kSyncerTarget,
             "local deletion held back until the next sync: a file moved into the folder goes "
             "first",
             diag::field("id", id));
      context.held_back.push_back(id);
    }
    if (auto r = unexpected_error(
            tx->table<core::kLastSynced>().set(static_cast<std::int64_t>(context.as_of_version)));
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (context.new_root) {
      if (auto r = unexpected_error(tx->table<core::kRoot>().set(*context.new_root)); !r)
        return std::unexpected(std::move(r.error()));
    }
    pull_crash_point("before-record-commit");
    return {};
  });
  if (!recorded) return recorded;
  return delete_pruned_bodies(ks, bodies);
}

Result<void> announce_pull(const core::Ks& ks, const core::SyncContext& context) {
  if (context.new_root) core::user_signed_in(ks.events);
  if (!context.remote_changes.empty()) {
    core::meta_changed(ks.events, core::actor::Sync{});
    auto own = ks.keychain.cached_public_key();
    if (!own) return std::unexpected(std::move(own.error()));
    for (const auto& f : context.remote_changes) {
      if (m::meta_owner(tree::meta_of(f)) != *own) {
        core::pending_shares_changed(ks.events);
        break;
      }
    }
  }
  for (const auto& id : context.fetched_docs) core::doc_written(ks.events, id, core::actor::Sync{});
  return {};
}

Result<void> sync_pull(const core::Ks& ks, core::SyncContext& context) {
  if (auto r = begin_pull(ks, context); !r) return r;
  auto listed = fetch_listed_ids(ks);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (auto r = fetch_updates(ks, context, &*listed); !r) return r;
  if (auto r = fetch_pull_docs(ks, context, &*listed); !r) return r;
  if (auto r = merge_and_record_pull(ks, context, &*listed); !r) return r;
  pull_crash_point("after-record-commit");
  if (auto r = announce_pull(ks, context); !r) return r;
  if (ks.config.background_work) return {};
  return fetch_usernames(ks);
}

}  // namespace ks::sync
