/*
 * Answers portmapper calls from a fixed set of three TCP programs that share port_, so nothing is
 * stored between calls. Each known procedure decodes its arguments to the end before it writes a
 * result, and answers GarbageArgs otherwise. GETPORT looks its answer up through port_of, while
 * DUMP lists the programs from a table of its own, so a change to one set must be made in the
 * other.
 */
#include "drive/nfs/portmap.h"

namespace drive::nfs {
namespace {

enum PortmapProc : std::uint32_t { kPmapNull = 0, kPmapSet = 1, kPmapUnset = 2, kPmapGetport = 3, kPmapDump = 4 };

struct Mapping {
  std::uint32_t prog, vers, prot, port;
};

}  // namespace

std::uint32_t PortmapProgram::port_of(std::uint32_t prog, std::uint32_t vers,
                                      std::uint32_t prot) const {
  // Port 0 means not registered: NFS version 3 over UDP (17) gets 0.
  if (prot != kIpProtoTcp) return 0;
  const bool served = (prog == kPortmapProgram && vers == 2) ||
                      (prog == kNfsProgram && vers == 3) || (prog == kMountProgram && vers == 3);
  return served ? port_ : 0;
}

AcceptStat PortmapProgram::call(std::uint32_t, std::uint32_t proc, XdrReader& args,
                                XdrWriter& out) {
  switch (proc) {
    case kPmapNull:
      if (!args.done()) return AcceptStat::GarbageArgs;
      return AcceptStat::Success;
    case kPmapSet:
    case kPmapUnset: {
      // Registrations belong to a system portmapper; ours lists only what this server serves.
      for (int i = 0; i < 4; ++i) args.get_u32();
      if (!args.done()) return AcceptStat::GarbageArgs;
      // False tells the caller that nothing was registered or removed.
      out.put_bool(false);
      return AcceptStat::Success;
    }
    case kPmapGetport: {
      Mapping m{};
      m.prog = args.get_u32();
      m.vers = args.get_u32();
      m.prot = args.get_u32();
      m.port = args.get_u32();
      if (!args.done()) return AcceptStat::GarbageArgs;
      out.put_u32(port_of(m.prog, m.vers, m.prot));
      return AcceptStat::Success;
    }
    case kPmapDump: {
      if (!args.done()) return AcceptStat::GarbageArgs;
      const Mapping all[] = {{kPortmapProgram, 2, kIpProtoTcp, port_},
                             {kMountProgram, 3, kIpProtoTcp, port_},
                             {kNfsProgram, 3, kIpProtoTcp, port_}};
      for (const auto& m : all) {
        out.put_bool(true);
        out.put_u32(m.prog);
        out.put_u32(m.vers);
        out.put_u32(m.prot);
        out.put_u32(m.port);
      }
      // A true precedes each entry, so this false ends the list.
      out.put_bool(false);
      return AcceptStat::Success;
    }
    default:
      return AcceptStat::ProcUnavail;
  }
}

}  // namespace drive::nfs
