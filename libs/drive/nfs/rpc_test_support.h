#pragma once
// The client's side of the wire for the NFS server's tests: calls built by hand, replies taken
// apart, and a dispatcher with all three programs over one file system.
#include <gtest/gtest.h>

#include <functional>

#include "drive/nfs/handle.h"
#include "drive/nfs/mount.h"
#include "drive/nfs/nfs3.h"
#include "drive/nfs/portmap.h"
#include "drive/nfs/rpc.h"

namespace drive::nfs::testing {

// A call with AUTH_SYS credentials, as the kernel and libnfs send them, and `args` after it.
inline base::Bytes make_call(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers,
                             std::uint32_t proc, const std::function<void(XdrWriter&)>& args = {}) {
  XdrWriter w;
  w.put_u32(xid);
  w.put_u32(0);  // CALL
  w.put_u32(2);
  w.put_u32(prog);
  w.put_u32(vers);
  w.put_u32(proc);
  XdrWriter cred;
  cred.put_u32(0);  // stamp
  cred.put_string("host");
  cred.put_u32(1000);
  cred.put_u32(1000);
  cred.put_u32(0);  // no further groups
  w.put_u32(1);     // AUTH_SYS
  w.put_opaque(cred.bytes());
  w.put_u32(0);  // AUTH_NONE verifier
  w.put_u32(0);
  if (args) args(w);
  return w.take();
}

// An accepted reply: its xid, accept state and the rest after it.
struct Reply {
  std::uint32_t xid = 0;
  AcceptStat stat = AcceptStat::SystemErr;
  base::Bytes rest;
  XdrReader results() const { return XdrReader(rest); }
};

inline Reply parse_accepted(base::ByteView bytes) {
  XdrReader r(bytes);
  Reply out;
  out.xid = r.get_u32();
  EXPECT_EQ(r.get_u32(), 1u);  // REPLY
  EXPECT_EQ(r.get_u32(), 0u);  // MSG_ACCEPTED
  EXPECT_EQ(r.get_u32(), 0u);  // AUTH_NONE verifier
  EXPECT_EQ(r.get_u32(), 0u);
  out.stat = static_cast<AcceptStat>(r.get_u32());
  EXPECT_TRUE(r.ok());
  auto rest = r.get_fixed(r.remaining());
  out.rest.assign(rest.begin(), rest.end());
  return out;
}

inline void put_fh(XdrWriter& w, std::uint64_t generation, const base::Uuid& id) {
  w.put_opaque(make_handle(generation, id));
}

inline fattr3 get_fattr3(XdrReader& r) {
  fattr3 a;
  a.type = static_cast<ftype3>(r.get_u32());
  a.mode = r.get_u32();
  a.nlink = r.get_u32();
  a.uid = r.get_u32();
  a.gid = r.get_u32();
  a.size = r.get_u64();
  a.used = r.get_u64();
  a.rdev.specdata1 = r.get_u32();
  a.rdev.specdata2 = r.get_u32();
  a.fsid = r.get_u64();
  a.fileid = r.get_u64();
  a.atime = get_nfstime3(r);
  a.mtime = get_nfstime3(r);
  a.ctime = get_nfstime3(r);
  return a;
}

inline std::optional<fattr3> get_post_op_attr(XdrReader& r) {
  if (!r.get_bool()) return std::nullopt;
  return get_fattr3(r);
}

inline void skip_wcc_data(XdrReader& r) {
  if (r.get_bool()) r.get_fixed(24);
  get_post_op_attr(r);
}

// The three programs on one dispatcher, as the server has them, without sockets.
struct Programs {
  Programs(FileSystem& fs, std::uint64_t generation)
      : generation(generation), mount(fs, generation), nfs(fs, generation) {
    rpc.add(portmap);
    rpc.add(mount);
    rpc.add(nfs);
  }
  // An NFS version 3 call; the accepted reply.
  Reply nfs3(std::uint32_t proc, const std::function<void(XdrWriter&)>& args = {}) {
    auto reply = rpc.handle(make_call(++xid, kNfsProgram, 3, proc, args));
    EXPECT_TRUE(reply.has_value());
    return reply ? parse_accepted(*reply) : Reply{};
  }

  std::uint64_t generation;
  std::uint32_t xid = 0;
  PortmapProgram portmap{2049};
  MountProgram mount;
  Nfs3Program nfs;
  RpcDispatcher rpc;
};

}  // namespace drive::nfs::testing
