#pragma once
// The data types of NFS version 3 (RFC 1813) that cross the wire, with their XDR forms.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/debug.h"
#include "drive/nfs/xdr.h"

namespace drive::nfs {

enum class nfsstat3 : std::uint32_t {
  NFS3_OK = 0,
  NFS3ERR_PERM = 1,
  NFS3ERR_NOENT = 2,
  NFS3ERR_IO = 5,
  NFS3ERR_NXIO = 6,
  NFS3ERR_ACCES = 13,
  NFS3ERR_EXIST = 17,
  NFS3ERR_XDEV = 18,
  NFS3ERR_NODEV = 19,
  NFS3ERR_NOTDIR = 20,
  NFS3ERR_ISDIR = 21,
  NFS3ERR_INVAL = 22,
  NFS3ERR_FBIG = 27,
  NFS3ERR_NOSPC = 28,
  NFS3ERR_ROFS = 30,
  NFS3ERR_MLINK = 31,
  NFS3ERR_NAMETOOLONG = 63,
  NFS3ERR_NOTEMPTY = 66,
  NFS3ERR_DQUOT = 69,
  NFS3ERR_STALE = 70,
  NFS3ERR_REMOTE = 71,
  NFS3ERR_BADHANDLE = 10001,
  NFS3ERR_NOT_SYNC = 10002,
  NFS3ERR_BAD_COOKIE = 10003,
  NFS3ERR_NOTSUPP = 10004,
  NFS3ERR_TOOSMALL = 10005,
  NFS3ERR_SERVERFAULT = 10006,
  NFS3ERR_BADTYPE = 10007,
  NFS3ERR_JUKEBOX = 10008,
};
// "NFS3ERR_NOENT"; the number for a status outside the list.
std::string nfsstat3_name(nfsstat3 s);
inline bool debug_fmt(base::Formatter& f, nfsstat3 s) { return f.write(nfsstat3_name(s)); }

// What a file-system operation answers: its result or the status to send back.
template <class T>
using NfsResult = std::expected<T, nfsstat3>;

enum class ftype3 : std::uint32_t {
  NF3REG = 1,
  NF3DIR = 2,
  NF3BLK = 3,
  NF3CHR = 4,
  NF3LNK = 5,
  NF3SOCK = 6,
  NF3FIFO = 7,
};
bool debug_fmt(base::Formatter& f, ftype3 t);

struct nfstime3 {
  std::uint32_t seconds = 0;
  std::uint32_t nseconds = 0;
  bool operator==(const nfstime3&) const = default;
  static constexpr std::string_view kName = "nfstime3";
  static constexpr auto fields() {
    return std::tuple{base::field("seconds", &nfstime3::seconds),
                      base::field("nseconds", &nfstime3::nseconds)};
  }
};

struct specdata3 {
  std::uint32_t specdata1 = 0;
  std::uint32_t specdata2 = 0;
  bool operator==(const specdata3&) const = default;
  static constexpr std::string_view kName = "specdata3";
  static constexpr auto fields() {
    return std::tuple{base::field("specdata1", &specdata3::specdata1),
                      base::field("specdata2", &specdata3::specdata2)};
  }
};

struct fattr3 {
  ftype3 type = ftype3::NF3REG;
  std::uint32_t mode = 0;
  std::uint32_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  std::uint64_t used = 0;
  specdata3 rdev;
  std::uint64_t fsid = 0;
  std::uint64_t fileid = 0;
  nfstime3 atime;
  nfstime3 mtime;
  nfstime3 ctime;
  bool operator==(const fattr3&) const = default;
  static constexpr std::string_view kName = "fattr3";
  static constexpr auto fields() {
    return std::tuple{
        base::field("type", &fattr3::type),     base::field("mode", &fattr3::mode),
        base::field("nlink", &fattr3::nlink),   base::field("uid", &fattr3::uid),
        base::field("gid", &fattr3::gid),       base::field("size", &fattr3::size),
        base::field("used", &fattr3::used),     base::field("rdev", &fattr3::rdev),
        base::field("fsid", &fattr3::fsid),     base::field("fileid", &fattr3::fileid),
        base::field("atime", &fattr3::atime),   base::field("mtime", &fattr3::mtime),
        base::field("ctime", &fattr3::ctime)};
  }
};
inline constexpr std::size_t kFattr3Size = 84;

// How SETATTR, CREATE and MKDIR set a time.
enum class time_how : std::uint32_t {
  DONT_CHANGE = 0,
  SET_TO_SERVER_TIME = 1,
  SET_TO_CLIENT_TIME = 2,
};
bool debug_fmt(base::Formatter& f, time_how h);

struct set_time {
  time_how how = time_how::DONT_CHANGE;
  nfstime3 time;  // only for SET_TO_CLIENT_TIME
  bool operator==(const set_time&) const = default;
  static constexpr std::string_view kName = "set_time";
  static constexpr auto fields() {
    return std::tuple{base::field("how", &set_time::how), base::field("time", &set_time::time)};
  }
};

// The attributes a client asks to set; an absent value is left as it is.
struct sattr3 {
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint64_t> size;
  set_time atime;
  set_time mtime;
  bool operator==(const sattr3&) const = default;
  static constexpr std::string_view kName = "sattr3";
  static constexpr auto fields() {
    return std::tuple{base::field("mode", &sattr3::mode),   base::field("uid", &sattr3::uid),
                      base::field("gid", &sattr3::gid),     base::field("size", &sattr3::size),
                      base::field("atime", &sattr3::atime), base::field("mtime", &sattr3::mtime)};
  }
};

// The attributes before a change that wcc data repeats.
struct wcc_attr {
  std::uint64_t size = 0;
  nfstime3 mtime;
  nfstime3 ctime;
};
inline wcc_attr wcc_of(const fattr3& a) { return {a.size, a.mtime, a.ctime}; }

void put_nfstime3(XdrWriter& out, const nfstime3& t);
void put_fattr3(XdrWriter& out, const fattr3& a);
// post_op_attr: a flag and, when present, the attributes.
void put_post_op_attr(XdrWriter& out, const std::optional<fattr3>& a);
// wcc_data: the attributes before (pre_op_attr) and after (post_op_attr) a change.
void put_wcc_data(XdrWriter& out, const std::optional<fattr3>& before,
                  const std::optional<fattr3>& after);
// post_op_fh3: a flag and, when present, the handle.
void put_post_op_fh3(XdrWriter& out, const std::optional<base::Bytes>& handle);

nfstime3 get_nfstime3(XdrReader& in);
sattr3 get_sattr3(XdrReader& in);

// Handles are at most 64 bytes (NFS3_FHSIZE).
inline constexpr std::size_t kMaxHandleSize = 64;
// Paths and names carry no bound of their own; the record's bound applies.
inline constexpr std::size_t kMaxNameSize = 1 << 16;

}  // namespace drive::nfs
