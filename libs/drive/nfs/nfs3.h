#pragma once
// The NFS program (100003, version 3): decodes each procedure's arguments, checks its handles,
// asks the file system and encodes the reply RFC 1813 defines. It keeps no file state of its
// own; everything lives in the FileSystem.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "drive/nfs/file_system.h"
#include "drive/nfs/rpc.h"

namespace drive::nfs {

// The fixed values of FSSTAT, FSINFO and PATHCONF.
inline constexpr std::uint64_t kFsBytes = std::uint64_t{1} << 40;
inline constexpr std::uint64_t kFsFiles = std::uint64_t{1} << 30;
inline constexpr std::uint32_t kIoSize = 1 << 20;
inline constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 37;
inline constexpr std::uint32_t kFsProperties = 26;  // FSF3_SYMLINK | HOMOGENEOUS | CANSETTIME
inline constexpr std::uint32_t kNameMax = 32768;

class Nfs3Program final : public RpcProgram {
 public:
  // A file just made and its attributes, when they can be had.
  using Made = std::pair<base::Uuid, std::optional<fattr3>>;

  Nfs3Program(FileSystem& fs, std::uint64_t generation) : fs_(fs), generation_(generation) {}

  std::uint32_t program() const override;
  std::uint32_t low_version() const override { return 3; }
  std::uint32_t high_version() const override { return 3; }
  AcceptStat call(std::uint32_t version, std::uint32_t proc, XdrReader& args,
                  XdrWriter& out) override;
  void after_reply() override { fs_.settle(); }

 private:
  using Proc = AcceptStat (Nfs3Program::*)(XdrReader&, XdrWriter&);

  AcceptStat null(XdrReader& in, XdrWriter& out);
  AcceptStat getattr(XdrReader& in, XdrWriter& out);
  AcceptStat setattr(XdrReader& in, XdrWriter& out);
  AcceptStat lookup(XdrReader& in, XdrWriter& out);
  AcceptStat access(XdrReader& in, XdrWriter& out);
  AcceptStat readlink(XdrReader& in, XdrWriter& out);
  AcceptStat read(XdrReader& in, XdrWriter& out);
  AcceptStat write(XdrReader& in, XdrWriter& out);
  AcceptStat create(XdrReader& in, XdrWriter& out);
  AcceptStat mkdir(XdrReader& in, XdrWriter& out);
  AcceptStat symlink(XdrReader& in, XdrWriter& out);
  AcceptStat remove(XdrReader& in, XdrWriter& out);
  AcceptStat rmdir(XdrReader& in, XdrWriter& out);
  AcceptStat remove_or_rmdir(XdrReader& in, XdrWriter& out, bool folder);
  AcceptStat commit(XdrReader& in, XdrWriter& out);
  AcceptStat rename(XdrReader& in, XdrWriter& out);
  AcceptStat readdir(XdrReader& in, XdrWriter& out);
  AcceptStat readdirplus(XdrReader& in, XdrWriter& out);
  AcceptStat fsstat(XdrReader& in, XdrWriter& out);
  AcceptStat fsinfo(XdrReader& in, XdrWriter& out);
  AcceptStat pathconf(XdrReader& in, XdrWriter& out);

  // The attributes when the file system has them; for the optional attributes of a reply.
  std::optional<fattr3> attributes(const base::Uuid& id);
  // CREATE, MKDIR and SYMLINK: resolve the folder and the name, make the file, answer with its
  // handle and attributes and the folder's wcc data.
  using MakeFn = std::function<NfsResult<Made>(const base::Uuid& dir, const std::string& name)>;
  AcceptStat make_in(base::ByteView dir_handle, std::string_view name, XdrWriter& out,
                     const MakeFn& make);
  NfsResult<base::Uuid> create_exclusive(const base::Uuid& dir, const std::string& name,
                                         const std::array<std::uint8_t, 8>& verifier);

  FileSystem& fs_;
  std::uint64_t generation_;

  // Exclusive creates this run made, so that a retransmitted one (same folder, name and
  // verifier) is answered with the file it made rather than NFS3ERR_EXIST. Bounded: the oldest
  // are forgotten first.
  struct Exclusive {
    std::array<std::uint8_t, 8> verifier;
    base::Uuid id;
  };
  std::mutex exclusive_mu_;
  std::map<std::pair<base::Uuid, std::string>, Exclusive> exclusive_;
  std::deque<std::pair<base::Uuid, std::string>> exclusive_order_;
};

inline constexpr std::size_t kMaxExclusiveCreates = 4096;

}  // namespace drive::nfs
