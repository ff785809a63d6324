#pragma once
// The digest of the last tree a validation passed (ks/tree/validate_known.h), kept beside the
// database in the file "valid-tree" so that the next process's first change is examined near
// itself instead of over the whole tree. It is compared with the digest of the tree the change
// is staged on, computed afresh from the tables, so a file that is stale, foreign or damaged
// costs one whole validation and nothing more. It is derived state: never part of the log, and
// removing it loses nothing. It has a file of its own beside the tables' cache because it
// changes with every commit, and the cache only when the log has grown enough.
#include <filesystem>
#include <memory>
#include <string_view>

#include "ks/core/core_db.h"
#include "ks/model/public_key.h"
#include "ks/tree/near_index.h"

namespace ks::core {

inline constexpr std::string_view kValidTreeName = "valid-tree";

// Remembers the tree the file in `db_dir` names as valid for `user`, when it names one for them.
void load_valid_tree(const std::filesystem::path& db_dir, const model::PublicKey& user);

// Writes the tree this process remembered last, when it has remembered one since it last wrote;
// a failure is only logged.
void save_valid_tree(const std::filesystem::path& db_dir);

}  // namespace ks::core

namespace ks::core {

// The same knowledge without a digest of the whole tree: "the local view, as the log's records
// up to this length build it, passed every rule for this user". A commit whose tree is known
// valid (it validated its changes over a tree known valid, or it changed no metadata over one)
// leaves that length behind, in this process's memory and in the file "valid-at"; a change
// staged on tables that stand at exactly that length of exactly that log, with no metadata
// change pending, is staged on a valid tree and is examined near itself.
//
// A length is only ever said of a tree this program validated: a commit of anything else (the
// sync's writes, another program, a direct table write) makes the log longer than the length
// said, and the next change takes the digest's way or the whole check. The log is believed
// over the mark: the mark holds a SHA-256 of the log's name, the length and the log's bytes at
// its start and just before the length, recomputed at each use, so a log replaced, cut back,
// rewritten or copied from another history is not taken for the one marked. A mark written
// short, damaged, foreign or left by a crash between the log's write and its own names no
// length the tables stand at, and costs one whole check.
inline constexpr std::string_view kValidAtName = "valid-at";

// Whether the local view the tables show (no change of the metadata tables pending) is a tree
// a validation passed for `user`.
bool tree_vouched(const CoreV5& db, const model::PublicKey& user);

// Says that the tables as they stand after a commit (nothing pending) show a tree valid for
// `user`; a failure to write the file is only logged.
void mark_tree_valid(const CoreV5& db, const model::PublicKey& user);

// Drops what this process remembers of marks and indexes (the file stays); for tests of a new
// process.
void forget_tree_marks();

// The index of the local view (ks/tree/near_index.h) this process keeps between its changes:
// taken out for a change staged on the tables `db` holds, when they stand (no metadata change
// pending) where the index was kept for them, and given back after the commit that the change
// kept it exact through. None is kept before a process's second change: one change alone costs
// less by a pass over the tree than by building the index.
std::shared_ptr<tree::NearIndex> take_near_index(const CoreV5& db);
void keep_near_index(const CoreV5& db, std::shared_ptr<tree::NearIndex> index);

}  // namespace ks::core
