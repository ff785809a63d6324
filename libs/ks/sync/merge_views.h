#pragma once
// The trees and the decisions one sync merge works with. The three views (last synced, the
// server's state, this device's state) are built once per merge; each attempt stages two fresh
// trees over the server's state: the scratch tree, which only answers where files end up and
// whether they end deleted, and the merged tree, whose staged list is the result.
//
// Decisions are what a repair learned from a failed attempt; they only grow, and every later
// attempt obeys them.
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
#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree.h"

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

  bool has_local_change(const base::Uuid& id) const {
    return local.tree().staged().maybe_find(id) != nullptr;
  }
};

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
};

}  // namespace ks::sync
