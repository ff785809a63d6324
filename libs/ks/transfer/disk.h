#pragma once
// The disk side of imports and exports: paths compared by their components, the final name of a
// path, and reads, listings and writes that never follow a symbolic link at the path they are
// given (a link placed there would take the import or the export somewhere the user did not
// name).
#include <expected>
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

// An open directory, closed when dropped. Exports write through these: a directory swapped for
// a symbolic link after it was made cannot lead a later write anywhere else.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The directory the user named, links followed (the name is theirs to choose); errors by the
// operating-system rule.
Result<DirFd> open_directory(const std::filesystem::path& p);

// The directory `name` inside `parent`: made when missing, reused when a real directory is there
// already. Anything else there (a link, even one to a directory, a file, a FIFO) is
// DiskPathTaken; the open refuses a link put there between the check and the open as well.
Result<DirFd> make_or_open_directory_at(const DirFd& parent, const std::string& name);

// Writes `content` as the regular file `name` inside `parent`. With `replace` an existing
// regular file is replaced; without it anything there is DiskPathTaken. A link, a FIFO, a socket
// or a device there is DiskPathTaken either way and is neither written nor waited on. Other
// failures by the operating-system rule. The name never holds part of the content: see
// write_file_into_place.
Result<void> write_file_at(const DirFd& parent, const std::string& name, base::ByteView content,
                           bool replace);

// The content is written under a hidden temporary name beside `name`, synced, and only then moved
// to `name`, so a process killed or failing part-way never leaves a cut-short file under the name
// (a failure removes the temporary file; a kill may leave it, hidden). Without `replace` the move
// itself refuses a taken name (a file made there meanwhile is not replaced). A replaced file's
// permissions carry over. The errno on failure: ELOOP for a link at `name`, EISDIR for a
// directory, EINVAL for anything else that is not a regular file, EEXIST for a taken name without
// `replace`.
std::expected<void, int> write_file_into_place(int dir_fd, const std::string& name,
                                               base::ByteView content, bool replace);

// Opens `p` to be written as a regular file without waiting on what is there: created when
// missing (0666 before the umask), never followed through a link. The descriptor, or the errno:
// ELOOP for a link, ENXIO for a FIFO without a reader or a socket, EEXIST with `exclusive`, and
// EINVAL for anything else that is not a regular file (nothing of it is changed).
std::expected<int, int> open_regular_for_write(int dir_fd, const char* p, bool exclusive);

}  // namespace ks::transfer
