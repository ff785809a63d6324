#pragma once
// The trees and the decisions one sync merge works with. The three views (last synced, the
// server's state, this device's state) are built once per merge; each attempt stages two fresh
// trees over the server's state: the scratch tree, which only answers where files end up and
// whether they end deleted, and the merged tree, whose staged list is the result.
//
// Decisions are what a repair learned from a failed attempt; they only grow, and every later
// attempt obeys them.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/uuid.h"
#include "ks/encoding/db_records.h"
#include "ks/io/docs.h"
#include "ks/model/caching_tree.h"
#include "ks/model/core_tree.h"
#include "ks/model/layered_tree.h"
#include "ks/model/public_key.h"
#include "ks/model/symkey.h"
#include "ks/model/tree.h"
#include "ks/service/keychain.h"

namespace ks::sync {

using MetadataTable = encoding::MetadataTable;
using BaseView = model::CachingTree<model::CoreTree<const MetadataTable>>;
using RemoteView =
    model::CachingTree<model::LayeredTree<model::CoreTree<const MetadataTable>, model::MetaList>>;
using LocalView = model::CachingTree<
    model::LayeredTree<model::CoreTree<const MetadataTable>, model::CoreTree<const MetadataTable>>>;
using StagingView = model::CachingTree<model::LayeredTree<RemoteView&, model::MetaList>>;

// A conflict copy keeps one id and key across attempts, so however often it is made again it
// stays one file whose stored body stays readable.
struct DocumentCopy {
  base::Uuid id;
  model::AesKey key{};
};

struct Decisions {
  model::IdSet reverted_moves;
  model::IdSet withdrawn_shares;
  model::IdSet dropped_links;
  model::IdMap<base::Uuid> attachments_folder_targets;
  model::IdMap<std::uint64_t> copy_number_bumps;
  model::IdMap<DocumentCopy> document_copies;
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
  service::Keychain& keychain;
  const io::DocStore& docs;

  bool has_local_change(const base::Uuid& id) const {
    return local.tree().staged().maybe_find(id) != nullptr;
  }
};

// What one attempt stages; dropped when the attempt ends.
struct Attempt {
  explicit Attempt(RemoteView& remote)
      : scratch(model::stage(remote, model::MetaList{})),
        merged(model::stage(remote, model::MetaList{})) {}
  StagingView scratch;
  StagingView merged;
  model::IdSet refused_moves;
  std::vector<base::Uuid> editable;
};

}  // namespace ks::sync
