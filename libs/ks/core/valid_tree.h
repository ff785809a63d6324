#pragma once
// The digest of the last tree a validation passed (ks/tree/validate_known.h), kept beside the
// database in the file "valid-tree" so that the next process's first change is examined near
// itself instead of over the whole tree. It is compared with the digest of the tree the change
// is staged on, computed afresh from the tables, so a file that is stale, foreign or damaged
// costs one whole validation and nothing more. It is derived state: never part of the log, and
// removing it loses nothing. It has a file of its own beside the tables' cache because it
// changes with every commit, and the cache only when the log has grown enough.
#include <filesystem>
#include <string_view>

#include "ks/model/public_key.h"

namespace ks::core {

inline constexpr std::string_view kValidTreeName = "valid-tree";

// Remembers the tree the file in `db_dir` names as valid for `user`, when it names one for them.
void load_valid_tree(const std::filesystem::path& db_dir, const model::PublicKey& user);

// Writes the tree this process remembered last, when it has remembered one since it last wrote;
// a failure is only logged.
void save_valid_tree(const std::filesystem::path& db_dir);

}  // namespace ks::core
