#pragma once
// The trees and the decisions one sync merge works with. The three views (last synced, the
// server's state, this device's state) are built once per merge; each attempt stages two fresh
// trees over the server's state: the scratch tree, which only answers where files end up and
// whether they end deleted, and the merged tree, whose staged list is the result.
//
// Decisions are what a repair learned from a failed attempt; they only grow, and every later
// attempt obeys them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/uuid.h"
#include "ks/core/db_records.h"
#include "ks/core/docs.h"
#include "ks/core/keychain.h"
#include "ks/model/public_key.h"
#include "ks/model/symkey.h"
#include "ks/sync/access_check.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_shape.h"

namespace ks::sync {

using MetadataTable = core::MetadataTable;
using BaseView = tree::CachingTree<tree::CoreTree<const MetadataTable>>;
using RemoteView =
    tree::CachingTree<tree::LayeredTree<tree::CoreTree<const MetadataTable>, tree::MetaList>>;
using LocalView = tree::CachingTree<
    tree::LayeredTree<tree::CoreTree<const MetadataTable>, tree::CoreTree<const MetadataTable>>>;
using StagingView = tree::CachingTree<tree::LayeredTree<RemoteView&, tree::MetaList>>;

// A conflict copy keeps one id and key across attempts, so however often it is made again it
// stays one file whose stored body stays readable.
struct DocumentCopy {
  base::Uuid id;
  model::AesKey key{};
};

struct Decisions {
  tree::IdSet reverted_moves;
  tree::IdSet withdrawn_shares;
  tree::IdSet dropped_links;
  // Folders deleted here whose deletion waits for the next sync: a file moved here into one of
  // them cannot go in the same push as the deletion that takes it (a file that ends deleted
  // changes nothing else), and left where the server has it, it breaks a rule there.
  tree::IdSet deferred_deletions;
  tree::IdMap<base::Uuid> attachments_folder_targets;
  tree::IdMap<std::uint64_t> copy_number_bumps;
  tree::IdMap<DocumentCopy> document_copies;
};

struct MergeViews {
  BaseView& base;
  RemoteView& remote;
  LocalView& local;
  // The files with a local change, in one fixed order (ascending id) for every pass.
  std::vector<base::Uuid> local_ids;
  model::PublicKey account;
  // The account's own root, the last resort for a local edit that has nowhere else to go.
  std::optional<base::Uuid> root;
  core::Keychain& keychain;
  const core::DocStore& docs;
  // Files with a local change whose server change the pull refused; not in `local_ids`, so no
  // pass makes their change on the server's state. A document edit of one is kept as a copy.
  std::vector<base::Uuid> refused_local = {};
  // The refused files themselves: the server's state at and below one is not this device's.
  tree::IdSet refused = {};
  // Of those, the ones whose refused record deletes the file: the server holds it deleted.
  tree::IdSet refused_deletions = {};
  // Of those, the ones another account owned as last synced. Such a deletion may be honest and
  // still unprovable here (made by a writer of a folder above a share's top, whose grant this
  // device cannot see), so the server may hold the file deleted. Of the account's own files,
  // whose authority this device sees whole, a refused deletion is a forgery the server does not
  // hold.
  tree::IdSet others_refused_deletions = {};
  // Files with a local change that lie, where the server holds them (or, never pushed, where
  // this device made them), below one of `others_refused_deletions`: the server may hold them
  // deleted with it, and would then refuse every change of one. Not in `local_ids`, so no pass
  // makes their change (the merge leaves them as the server last showed them); a document's edit
  // is kept as a copy.
  std::vector<base::Uuid> below_refused_deletion = {};

  bool has_local_change(const base::Uuid& id) const {
    return local.tree().staged().maybe_find(id) != nullptr;
  }
};

// Whether `id` (itself when `inclusive`) or a folder above it in `tree` is one of
// `refused_deletions`.
template <tree::FileTree T>
Result<bool> below_refused_deletion(const T& tree, const base::Uuid& id,
                                    const tree::IdSet& refused_deletions, bool inclusive) {
  if (refused_deletions.empty()) return false;
  if (inclusive && refused_deletions.contains(id)) return true;
  auto up = tree::ancestors(tree, id);
  if (!up) return std::unexpected(std::move(up.error()));
  return std::any_of(up->begin(), up->end(),
                     [&](const base::Uuid& f) { return refused_deletions.contains(f); });
}

// What one attempt stages; dropped when the attempt ends.
struct Attempt {
  // `expected`: about how many files the attempt stages (one a local change), for the staged
  // lists' room.
  Attempt(RemoteView& remote, std::size_t expected)
      : scratch(tree::stage(remote, tree::MetaList{})),
        merged(tree::stage(remote, tree::MetaList{})) {
    scratch.tree().staged().reserve(expected);
    merged.tree().staged().reserve(expected);
  }
  StagingView scratch;
  StagingView merged;
  tree::IdSet refused_moves;
  std::vector<base::Uuid> editable;
  // Access answers over the server's state, the scratch tree and the merged tree, kept while
  // the tree they are over stays as it is.
  AccessMemo remote_access, scratch_access, merged_access;
};

}  // namespace ks::sync
