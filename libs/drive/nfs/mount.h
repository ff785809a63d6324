#pragma once
// The MOUNT program (100005, version 3): hands out the handle of the exported tree's root, or
// of a folder below it named by its path.
#include <cstdint>

#include "drive/nfs/file_system.h"
#include "drive/nfs/rpc.h"

namespace drive::nfs {

enum class mountstat3 : std::uint32_t {
  MNT3_OK = 0,
  MNT3ERR_PERM = 1,
  MNT3ERR_NOENT = 2,
  MNT3ERR_IO = 5,
  MNT3ERR_ACCES = 13,
  MNT3ERR_NOTDIR = 20,
  MNT3ERR_INVAL = 22,
  MNT3ERR_NAMETOOLONG = 63,
  MNT3ERR_NOTSUPP = 10004,
  MNT3ERR_SERVERFAULT = 10006,
};

inline constexpr std::size_t kMaxMountPath = 1024;

class MountProgram final : public RpcProgram {
 public:
  MountProgram(FileSystem& fs, std::uint64_t generation) : fs_(fs), generation_(generation) {}

  std::uint32_t program() const override;
  std::uint32_t low_version() const override { return 3; }
  std::uint32_t high_version() const override { return 3; }
  AcceptStat call(std::uint32_t version, std::uint32_t proc, XdrReader& args,
                  XdrWriter& out) override;

  // The folder a mount path names: "/" (or nothing) is the root, and each further component is
  // looked up in the one before.
  std::expected<base::Uuid, mountstat3> resolve(std::string_view path);

 private:
  FileSystem& fs_;
  std::uint64_t generation_;
};

}  // namespace drive::nfs
