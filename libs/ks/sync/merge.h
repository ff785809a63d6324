#pragma once
// The sync merge: what the server changed since the last sync and what this device changed
// since then, made into one state. Starting from the server's state it makes each local change
// again where its rule and the account's access allow, merges documents both sides changed (or
// keeps the local version as a copy), and repairs in further attempts whatever the merged tree
// would break, until it validates. Then the server's state becomes the last-synced table and
// the merged tree's edits the local changes.
//
//   auto tx = core::rw_transaction(core);
//   auto report = merge_in_transaction(core, pulled, *tx);   // on error: abort the transaction
//
// Nothing is written before an attempt validates; the tables are written only at the end, so a
// caller that aborts its transaction on error keeps both tables as they were. Document bodies
// the merge writes go to the store at once and stay there if the merge later fails.
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/reflect.h"
#include "ks/core/transactions.h"
#include "ks/merge/dispatcher.h"
#include "ks/model/document_kind.h"
#include "ks/sync/merge_contents.h"
#include "ks/sync/merge_views.h"

namespace ks::core {
struct Ks;
}

namespace ks::sync {

struct MergeReport {
  // 1 for a merge that needed no repair.
  std::size_t attempts = 0;
  std::size_t merged_documents = 0;
  std::size_t conflict_copies = 0;
  // Local edits the account could no longer make in place, saved as copies.
  std::size_t kept_local_edits = 0;

  static constexpr std::string_view kName = "MergeReport";
  static constexpr auto fields() {
    return std::tuple{base::field("attempts", &MergeReport::attempts),
                      base::field("merged_documents", &MergeReport::merged_documents),
                      base::field("conflict_copies", &MergeReport::conflict_copies),
                      base::field("kept_local_edits", &MergeReport::kept_local_edits)};
  }
};

struct MergeOptions {
  DocumentMerger merge_documents = &merge::merge_documents;
  // 0: twice the number of files the three tables hold, plus kAttemptSlack.
  std::size_t max_attempts = 0;
  // Files whose server change the pull refused: the server holds a version this device did not
  // take in. No pass makes a local change of one on the server's state, so what the push sends
  // of other files fits the file as the server knows it; the change itself stays in the
  // local-changes table as it was, for the push to hold back until the server's record can be
  // taken. A document's edit is kept as a copy instead, which can go at once.
  tree::IdSet refused;
  // Of those, the files whose refused server record deletes them, and the share tops of
  // another account that a refused record moves into another's tree where no later pull takes
  // that record (intake.cpp). The server holds such a file deleted, or in a tree that takes no
  // change made here over the last-synced version, so a link this device made to it and never
  // pushed is dropped (held back, it would wait for good). A local change of a file below one of
  // another account's, which the server may hold deleted with it or in the other tree, is merged
  // as one the deletion overtook: not made, and a document's edit kept as a copy where the
  // account may write; of such a moved top itself, likewise, and of a pushed link to it, rather
  // than held back. A refusal that may end later (for the tree's shape, one a body could turn,
  // or of a file whose folder this device sees) is left out: what it holds back waits.
  // Not made is for good: were a later record of such a top taken (its former owner's own
  // change of it, or a move back into the owner's tree signed again there), what was not made
  // here stays so, as it does after a deletion's record is taken.
  tree::IdSet refused_deletions;
  // The tables as they stand show a tree this device validated for the account, as the core
  // knows it by the log's length (core::tree_vouched): a merge with nothing to do then reads
  // only the links, not every file for the tree's digest.
  bool tables_vouched = false;
  // Set to whether the tables, as the merge leaves them, show a tree that passed every rule for
  // the account (what the transaction may then mark valid for the next change).
  bool* leaves_valid = nullptr;
  // Set to the folders whose deletion made here the merge left for the next sync (their local
  // record stays as it was; the push holds it back).
  std::vector<base::Uuid>* deferred = nullptr;
};

inline constexpr std::size_t kAttemptSlack = 16;

// The merge over the two metadata tables of an open transaction and the pulled changes.
Result<MergeReport> merge_tables(MetadataTable& base_table, MetadataTable& local_table,
                                 std::span<const model::SignedMeta> remote_changes,
                                 core::Keychain& keychain, const core::DocStore& docs,
                                 const MergeOptions& options = {});

// The same over the core's tables in `tx`, with the lock-hold warning of a sync step.
// `leaves_valid`, when given, receives whether the tables as the merge leaves them show a tree
// valid for the account; a caller that writes no metadata after it may say so to `tx`
// (WriteTx::tree_left_valid), so that the next sync with nothing to do reads no whole tree.
Result<MergeReport> merge_in_transaction(const core::Ks& ks,
                                         std::span<const model::SignedMeta> remote_changes,
                                         core::WriteTx& tx, const tree::IdSet& refused = {},
                                         bool* leaves_valid = nullptr,
                                         const tree::IdSet& refused_deletions = {},
                                         std::vector<base::Uuid>* deferred = nullptr);

}  // namespace ks::sync
