#pragma once
// The disk side of imports and exports: paths compared by their components, the final name of a
// path, and reads, listings and writes that never follow a symbolic link at the path they are
// given (a link placed there would take the import or the export somewhere the user did not
// name).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "ks/model/errors.h"

namespace ks::transfer {

// The components of a path as they name a place: empty pieces (doubled or trailing separators)
// and "." pieces after the first are left out, so "a/b/", "a//b" and "a/./b" give {"a", "b"}.
// A leading root is the component "/".
std::vector<std::string> path_components_of(const std::filesystem::path& p);

// The components joined into one text, for hashing and comparing paths as paths.
std::string path_key(const std::filesystem::path& p);
// The key of the folder holding `p`; none when `p` has a single component (or none).
std::optional<std::string> parent_key(const std::filesystem::path& p);

// True when `ancestor` names a folder above `p` (both as components; a path is not its own
// ancestor).
bool is_ancestor_path(const std::filesystem::path& ancestor, const std::filesystem::path& p);

// The last component when it is a plain name: none for a root, ".", ".." or an empty path.
std::optional<std::string> final_name(const std::filesystem::path& p);

// The display form of a path: its bytes, with what is not UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& p);

// The whole content of the regular file at `p`, refusing a symbolic link there; errors by the
// operating-system rule (DiskPathInvalid, DiskPathTaken, Unexpected).
Result<base::Bytes> read_whole_file(const std::filesystem::path& p);

// The names in the folder at `p` (without "." and ".."), refusing a symbolic link there; none
// when the folder cannot be opened or listed to its end.
std::optional<std::vector<std::string>> list_folder_names(const std::filesystem::path& p);

// Writes `content` to a file at `p` that is not a symbolic link. With `replace` an existing
// regular file is truncated and rewritten; without it anything at `p` is DiskPathTaken. A link at
// `p` is DiskPathTaken either way and stays as it is. Other failures by the operating-system
// rule; what was written before a failed write stays.
Result<void> write_new_file(const std::filesystem::path& p, base::ByteView content, bool replace);

// Creates the one folder `p` (its parent must exist): DiskPathTaken when anything, a link
// included, is there already; DiskPathInvalid for a missing parent or a refused access.
Result<void> create_one_folder(const std::filesystem::path& p);

}  // namespace ks::transfer
