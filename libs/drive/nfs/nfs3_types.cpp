/*
 * Turns NFS version 3 values into XDR and back, and gives enum values readable names for logs and
 * debug output. The writers append fields to an XdrWriter in wire order and build on one another:
 * times go into attributes, and attributes into the optional and before/after forms. The readers
 * consume an XdrReader in the same strict order, so a field skipped or read twice would shift
 * everything after it. Optional values travel as a flag followed by the value only when the flag
 * is true.
 */
#include "drive/nfs/nfs3_types.h"

#include <string>

namespace drive::nfs {

std::string nfsstat3_name(nfsstat3 s) {
  switch (s) {
    case nfsstat3::NFS3_OK: return "NFS3_OK";
    case nfsstat3::NFS3ERR_PERM: return "NFS3ERR_PERM";
    case nfsstat3::NFS3ERR_NOENT: return "NFS3ERR_NOENT";
    case nfsstat3::NFS3ERR_IO: return "NFS3ERR_IO";
    case nfsstat3::NFS3ERR_NXIO: return "NFS3ERR_NXIO";
    case nfsstat3::NFS3ERR_ACCES: return "NFS3ERR_ACCES";
    case nfsstat3::NFS3ERR_EXIST: return "NFS3ERR_EXIST";
    case nfsstat3::NFS3ERR_XDEV: return "NFS3ERR_XDEV";
    case nfsstat3::NFS3ERR_NODEV: return "NFS3ERR_NODEV";
    case nfsstat3::NFS3ERR_NOTDIR: return "NFS3ERR_NOTDIR";
    case nfsstat3::NFS3ERR_ISDIR: return "NFS3ERR_ISDIR";
    case nfsstat3::NFS3ERR_INVAL: return "NFS3ERR_INVAL";
    case nfsstat3::NFS3ERR_FBIG: return "NFS3ERR_FBIG";
    case nfsstat3::NFS3ERR_NOSPC: return "NFS3ERR_NOSPC";
    case nfsstat3::NFS3ERR_ROFS: return "NFS3ERR_ROFS";
    case nfsstat3::NFS3ERR_MLINK: return "NFS3ERR_MLINK";
    case nfsstat3::NFS3ERR_NAMETOOLONG: return "NFS3ERR_NAMETOOLONG";
    case nfsstat3::NFS3ERR_NOTEMPTY: return "NFS3ERR_NOTEMPTY";
    case nfsstat3::NFS3ERR_DQUOT: return "NFS3ERR_DQUOT";
    case nfsstat3::NFS3ERR_STALE: return "NFS3ERR_STALE";
    case nfsstat3::NFS3ERR_REMOTE: return "NFS3ERR_REMOTE";
    case nfsstat3::NFS3ERR_BADHANDLE: return "NFS3ERR_BADHANDLE";
    case nfsstat3::NFS3ERR_NOT_SYNC: return "NFS3ERR_NOT_SYNC";
    case nfsstat3::NFS3ERR_BAD_COOKIE: return "NFS3ERR_BAD_COOKIE";
    case nfsstat3::NFS3ERR_NOTSUPP: return "NFS3ERR_NOTSUPP";
    case nfsstat3::NFS3ERR_TOOSMALL: return "NFS3ERR_TOOSMALL";
    case nfsstat3::NFS3ERR_SERVERFAULT: return "NFS3ERR_SERVERFAULT";
    case nfsstat3::NFS3ERR_BADTYPE: return "NFS3ERR_BADTYPE";
    case nfsstat3::NFS3ERR_JUKEBOX: return "NFS3ERR_JUKEBOX";
  }
  // There is no default case because the enum can hold any 32-bit number: a status of 3, which has
  // no enumerator, comes out as "3".
  return std::to_string(static_cast<std::uint32_t>(s));
}

bool debug_fmt(base::Formatter& f, ftype3 t) {
  static constexpr std::string_view kNames[] = {"NF3REG", "NF3DIR",  "NF3BLK", "NF3CHR",
                                                "NF3LNK", "NF3SOCK", "NF3FIFO"};
  const auto i = static_cast<std::uint32_t>(t);
  // Values start at 1, so the lower bound keeps i - 1 from wrapping at 0; NF3LNK is 5 and picks
  // kNames[4].
  if (i >= 1 && i <= 7) return f.write(kNames[i - 1]);
  return f.write(std::to_string(i));
}

bool debug_fmt(base::Formatter& f, time_how h) {
  switch (h) {
    case time_how::DONT_CHANGE: return f.write("DONT_CHANGE");
    case time_how::SET_TO_SERVER_TIME: return f.write("SET_TO_SERVER_TIME");
    case time_how::SET_TO_CLIENT_TIME: return f.write("SET_TO_CLIENT_TIME");
  }
  return f.write(std::to_string(static_cast<std::uint32_t>(h)));
}

void put_nfstime3(XdrWriter& out, const nfstime3& t) {
  out.put_u32(t.seconds);
  out.put_u32(t.nseconds);
}

// The order is the wire layout and must not change. The widths add up to kFattr3Size: 20 bytes up
// to gid, 16 for the sizes, 8 for rdev, 16 for the ids and 24 for the times, 84 in all.
void put_fattr3(XdrWriter& out, const fattr3& a) {
  out.put_u32(static_cast<std::uint32_t>(a.type));
  out.put_u32(a.mode);
  out.put_u32(a.nlink);
  out.put_u32(a.uid);
  out.put_u32(a.gid);
  out.put_u64(a.size);
  out.put_u64(a.used);
  out.put_u32(a.rdev.specdata1);
  out.put_u32(a.rdev.specdata2);
  out.put_u64(a.fsid);
  out.put_u64(a.fileid);
  put_nfstime3(out, a.atime);
  put_nfstime3(out, a.mtime);
  put_nfstime3(out, a.ctime);
}

void put_post_op_attr(XdrWriter& out, const std::optional<fattr3>& a) {
  out.put_bool(a.has_value());
  if (a) put_fattr3(out, *a);
}

// The two sides differ in form: before shrinks to size, mtime and ctime, while after is a full
// fattr3. With both present that is 4 + 24 + 4 + 84 = 116 bytes; with neither, just two false
// flags.
void put_wcc_data(XdrWriter& out, const std::optional<fattr3>& before,
                  const std::optional<fattr3>& after) {
  out.put_bool(before.has_value());
  if (before) {
    const auto w = wcc_of(*before);
    out.put_u64(w.size);
    put_nfstime3(out, w.mtime);
    put_nfstime3(out, w.ctime);
  }
  put_post_op_attr(out, after);
}

void put_post_op_fh3(XdrWriter& out, const std::optional<base::Bytes>& handle) {
  out.put_bool(handle.has_value());
  // A handle that is present but empty still gets a true flag, which keeps it distinct from an
  // absent one.
  if (handle) out.put_opaque(*handle);
}

nfstime3 get_nfstime3(XdrReader& in) {
  nfstime3 t;
  t.seconds = in.get_u32();
  t.nseconds = in.get_u32();
  return t;
}

namespace {

set_time get_set_time(XdrReader& in) {
  set_time s;
  const auto how = in.get_u32();
  // Checked before the cast so that s.how only ever holds a named value; a 3 marks the reader as
  // failed and leaves DONT_CHANGE in the result.
  if (how > 2) {
    in.fail();
    return s;
  }
  s.how = static_cast<time_how>(how);
  // The other two choices have no time on the wire, so reading one here would eat the next field.
  if (s.how == time_how::SET_TO_CLIENT_TIME) s.time = get_nfstime3(in);
  return s;
}

}  // namespace

// The result itself does not show a bad time selector; that is recorded only on the reader.
sattr3 get_sattr3(XdrReader& in) {
  sattr3 s;
  if (in.get_bool()) s.mode = in.get_u32();
  if (in.get_bool()) s.uid = in.get_u32();
  if (in.get_bool()) s.gid = in.get_u32();
  if (in.get_bool()) s.size = in.get_u64();
  s.atime = get_set_time(in);
  s.mtime = get_set_time(in);
  return s;
}

}  // namespace drive::nfs
