#pragma once
// What the NFS server asks of the file system it serves. The server decodes each call, checks
// its handles and turns names into text; the file system answers in terms of file ids, and its
// failures are the statuses that go back to the client unchanged.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"
#include "drive/nfs/nfs3_types.h"

namespace drive::nfs {

// A file as the server names it: the file's 16-byte id, the bytes in order.
struct UuidFileHandle {
  base::Uuid id;
  bool operator==(const UuidFileHandle&) const = default;
  static constexpr bool kTuple = true;
  static constexpr std::string_view kName = "UuidFileHandle";
  static constexpr auto fields() { return std::tuple{base::field("id", &UuidFileHandle::id)}; }
};

// The first 8 bytes of an id read as a big-endian number: the fileid of the file's attributes
// and the cookie after which a listing of its folder resumes.
std::uint64_t file_key(const base::Uuid& id);

// How many leading children of a listing (sorted by id) a cookie has passed: none for cookie
// 0, else those whose file key is not greater than the cookie, which is all of them when no
// key is greater.
std::size_t entries_through_cookie(std::span<const base::Uuid> sorted_ids, std::uint64_t cookie);

struct ReadResult {
  base::Bytes data;
  bool eof = false;
  // Instead of `data`: bytes that stay where they are, in content `keep` holds, so that a READ
  // of a megabyte is not copied on its way to the socket.
  std::shared_ptr<const void> keep;
  base::ByteView shared;

  base::ByteView bytes() const { return keep ? shared : base::ByteView(data); }
};

// One child of a folder for READDIR.
struct DirEntry {
  base::Uuid id;
  std::string name;
};

// A folder's children sorted by id, and how many leading ones the cookie has already passed.
struct DirListing {
  std::vector<DirEntry> entries;
  std::size_t skip = 0;
};

// One child of a folder for READDIRPLUS, already past the cookie.
struct DirEntryPlus {
  std::string name;
  std::uint64_t fileid = 0;
  std::uint64_t cookie = 0;
  std::optional<fattr3> attributes;
  base::Uuid id;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual base::Uuid root_dir() = 0;
  // The file's current attributes; NFS3ERR_STALE for an id the file system does not know.
  virtual NfsResult<fattr3> getattr(const base::Uuid& id) = 0;
  // The child of `dir` called `name`; "." and ".." are the file system's to answer.
  virtual NfsResult<base::Uuid> lookup(const base::Uuid& dir, std::string_view name) = 0;
  virtual NfsResult<fattr3> setattr(const base::Uuid& id, const sattr3& attributes) = 0;
  virtual NfsResult<ReadResult> read(const base::Uuid& id, std::uint64_t offset,
                                     std::uint32_t count) = 0;
  // Writes `data` at `offset`, filling any gap before it with zeros; the new attributes.
  virtual NfsResult<fattr3> write(const base::Uuid& id, std::uint64_t offset,
                                  base::ByteView data) = 0;
  // CREATE with attributes: a new document named `name` in `dir`, given `attributes`. A name
  // that is taken is NFS3ERR_EXIST, but for IfTaken::OpenDocument (UNCHECKED), which opens a
  // document already of that name and gives it the attributes (a size of 0 empties it); a
  // folder or a link stays NFS3ERR_EXIST either way.
  enum class IfTaken { Fail, OpenDocument };
  virtual NfsResult<std::pair<base::Uuid, fattr3>> create(const base::Uuid& dir,
                                                          std::string_view name,
                                                          const sattr3& attributes,
                                                          IfTaken if_taken) = 0;
  // Fails with NFS3ERR_EXIST when the name is taken.
  virtual NfsResult<base::Uuid> create_exclusive(const base::Uuid& dir,
                                                 std::string_view name) = 0;
  virtual NfsResult<std::pair<base::Uuid, fattr3>> mkdir(const base::Uuid& dir,
                                                         std::string_view name) = 0;
  // REMOVE; RMDIR too unless the file system answers it apart.
  virtual NfsResult<void> remove(const base::Uuid& dir, std::string_view name) = 0;
  virtual NfsResult<void> rmdir(const base::Uuid& dir, std::string_view name) {
    return remove(dir, name);
  }
  // Whether WRITE keeps data that a later COMMIT must store: the reply then says UNSTABLE unless
  // the client asked for stable storage, which the server gets with a commit before it answers.
  virtual bool buffers_writes() const { return false; }
  // Stores what earlier WRITEs of the file left pending.
  virtual NfsResult<void> commit(const base::Uuid&) { return {}; }
  // An UNSTABLE WRITE that may leave part of its work (what a later COMMIT relies on) to
  // settle(), so that the client has its answer while that work is done. The caller calls
  // settle() before the bytes of `data` go away; any COMMIT does that work first in any case.
  virtual NfsResult<fattr3> write_unstable(const base::Uuid& id, std::uint64_t offset,
                                           base::ByteView data) {
    return write(id, offset, data);
  }
  virtual void settle() {}
  // The write verifier of WRITE and COMMIT replies. It must change whenever writes answered
  // UNSTABLE may have been lost (a restart, a pending copy dropped), so that the client sends
  // them again; nothing: the handles' generation, which changes with every server.
  virtual std::optional<std::uint64_t> write_verifier() const { return std::nullopt; }
  virtual NfsResult<void> rename(const base::Uuid& from_dir, std::string_view from_name,
                                 const base::Uuid& to_dir, std::string_view to_name) = 0;
  virtual NfsResult<DirListing> readdir(const base::Uuid& dir, std::uint64_t cookie) = 0;
  virtual NfsResult<std::vector<DirEntryPlus>> readdirplus(const base::Uuid& dir,
                                                           std::uint64_t cookie) = 0;
  virtual NfsResult<std::string> readlink(const base::Uuid& id) = 0;
  virtual NfsResult<std::pair<base::Uuid, fattr3>> symlink(const base::Uuid& dir,
                                                           std::string_view name,
                                                           std::string_view target,
                                                           const sattr3& attributes) = 0;
};

}  // namespace drive::nfs
