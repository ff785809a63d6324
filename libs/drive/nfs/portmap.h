#pragma once
// The portmapper (program 100000, version 2), answered on the server's own port, so that a
// client that asks it first finds the NFS and MOUNT programs without a system rpcbind.
#include <cstdint>

#include "drive/nfs/rpc.h"

namespace drive::nfs {

inline constexpr std::uint32_t kPortmapProgram = 100000;
inline constexpr std::uint32_t kNfsProgram = 100003;
inline constexpr std::uint32_t kMountProgram = 100005;
inline constexpr std::uint32_t kIpProtoTcp = 6;

class PortmapProgram final : public RpcProgram {
 public:
  explicit PortmapProgram(std::uint16_t port) : port_(port) {}

  std::uint32_t program() const override { return kPortmapProgram; }
  std::uint32_t low_version() const override { return 2; }
  std::uint32_t high_version() const override { return 2; }
  AcceptStat call(std::uint32_t version, std::uint32_t proc, XdrReader& args,
                  XdrWriter& out) override;

 private:
  // The port of a program and version we serve over TCP, or 0.
  std::uint32_t port_of(std::uint32_t prog, std::uint32_t vers, std::uint32_t prot) const;

  std::uint16_t port_;
};

}  // namespace drive::nfs
