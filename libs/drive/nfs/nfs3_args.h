#pragma once
// Argument pieces shared by the NFS procedures.
#include <optional>
#include <string>

#include "base/utf8.h"
#include "drive/nfs/handle.h"
#include "drive/nfs/xdr.h"

namespace drive::nfs {

// The next step on a result, or its failure passed on.
template <class T, class F>
auto then(const NfsResult<T>& r, F&& f) -> decltype(f(*r)) {
  if (!r) return std::unexpected(r.error());
  return f(*r);
}

inline base::ByteView get_handle(XdrReader& in) { return in.get_opaque(kMaxHandleSize); }

inline void put_status(XdrWriter& out, nfsstat3 s) { out.put_u32(static_cast<std::uint32_t>(s)); }

struct DirOpArgs {
  base::ByteView dir;
  std::string_view name;
};

inline DirOpArgs get_diropargs(XdrReader& in) {
  DirOpArgs a;
  a.dir = get_handle(in);
  a.name = in.get_string(kMaxNameSize);
  return a;
}

// Names reach the file system as UTF-8 text; the tree holds no other kind, so a name that is
// not is refused rather than guessed at. A NUL is valid UTF-8 but ends a name for every program
// that would open the file, on this machine or another device: refused too.
inline NfsResult<std::string> name_text(std::string_view name) {
  if (!base::is_utf8(name) || name.find('\0') != std::string_view::npos)
    return std::unexpected(nfsstat3::NFS3ERR_INVAL);
  return std::string(name);
}

}  // namespace drive::nfs
