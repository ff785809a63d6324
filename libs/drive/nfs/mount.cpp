/*
 * Answers the MOUNT calls through which a client gets its first handle. A mount path is walked
 * name by name from the root, and the folder it ends at goes back as a handle of the server's
 * generation. Arguments that do not decode are refused as garbage, while a path that cannot be
 * mounted is a successful call whose body carries the error. No record of mounts is kept, so
 * unmounting only checks its arguments.
 */
#include "drive/nfs/mount.h"

#include "drive/nfs/handle.h"
#include "drive/nfs/portmap.h"

namespace drive::nfs {
namespace {

enum MountProc : std::uint32_t {
  kMountNull = 0,
  kMnt = 1,
  kMountDump = 2,
  kUmnt = 3,
  kUmntall = 4,
  kExport = 5,
};
constexpr std::uint32_t kAuthUnix = 1;

// A stale id counts as a missing entry here, and statuses without a case of their own become an
// I/O error.
mountstat3 mount_status(nfsstat3 s) {
  switch (s) {
    case nfsstat3::NFS3ERR_NOENT:
    case nfsstat3::NFS3ERR_STALE: return mountstat3::MNT3ERR_NOENT;
    case nfsstat3::NFS3ERR_NOTDIR: return mountstat3::MNT3ERR_NOTDIR;
    case nfsstat3::NFS3ERR_ACCES: return mountstat3::MNT3ERR_ACCES;
    case nfsstat3::NFS3ERR_NAMETOOLONG: return mountstat3::MNT3ERR_NAMETOOLONG;
    default: return mountstat3::MNT3ERR_IO;
  }
}

}  // namespace

std::uint32_t MountProgram::program() const { return kMountProgram; }

std::expected<base::Uuid, mountstat3> MountProgram::resolve(std::string_view path) {
  auto at = fs_.root_dir();
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    // Empty parts are skipped, so "/docs/", "docs" and "//docs" name the same folder, and "/" or
    // an empty path names the root.
    if (part.empty()) continue;
    auto child = fs_.lookup(at, part);
    if (!child) return std::unexpected(mount_status(child.error()));
    at = *child;
  }
  auto attr = fs_.getattr(at);
  if (!attr) return std::unexpected(mount_status(attr.error()));
  // The walk alone does not ensure this: its last name may be a file, since nothing is looked up
  // below it.
  if (attr->type != ftype3::NF3DIR) return std::unexpected(mountstat3::MNT3ERR_NOTDIR);
  return at;
}

AcceptStat MountProgram::call(std::uint32_t, std::uint32_t proc, XdrReader& args,
                              XdrWriter& out) {
  switch (proc) {
    case kMountNull:
    case kUmntall:
      if (!args.done()) return AcceptStat::GarbageArgs;
      return AcceptStat::Success;
    case kMnt: {
      const auto path = args.get_string(kMaxMountPath);
      if (!args.done()) return AcceptStat::GarbageArgs;
      auto dir = resolve(path);
      if (!dir) {
        out.put_u32(static_cast<std::uint32_t>(dir.error()));
        return AcceptStat::Success;
      }
      out.put_u32(static_cast<std::uint32_t>(mountstat3::MNT3_OK));
      out.put_opaque(make_handle(generation_, *dir));
      // A list of one accepted authentication flavour: its length, then the flavour.
      out.put_u32(1);
      out.put_u32(kAuthUnix);
      return AcceptStat::Success;
    }
    case kMountDump:
      // Nothing is kept of who mounted what: the list is empty.
      if (!args.done()) return AcceptStat::GarbageArgs;
      out.put_bool(false);
      return AcceptStat::Success;
    case kUmnt:
      // The path is read only to get past it before the check for leftover bytes.
      args.get_string(kMaxMountPath);
      if (!args.done()) return AcceptStat::GarbageArgs;
      return AcceptStat::Success;
    case kExport:
      if (!args.done()) return AcceptStat::GarbageArgs;
      // True announces an export entry; the last false ends the list of exports.
      out.put_bool(true);
      out.put_string("/");
      out.put_bool(false);  // no groups: open to every host that can reach the address
      out.put_bool(false);
      return AcceptStat::Success;
    default:
      return AcceptStat::ProcUnavail;
  }
}

}  // namespace drive::nfs
