/*
 * Hands RPC records straight to the dispatcher, without a socket, and checks the replies to their
 * last byte. The fixture's call() builds a request, passes it to the portmapper, MOUNT and NFS
 * programs over an in-memory file system and parses the accepted reply. Tests of malformed headers
 * and other RPC versions feed raw hex instead, since call() can express neither. The tests follow
 * a call inward: header, program and version, arguments, file handle, and then the results of the
 * portmapper and MOUNT.
 */
#include "drive/nfs/rpc.h"

#include <gtest/gtest.h>

#include "base/hex_test_support.h"
#include "drive/nfs/memory_fs_test_support.h"
#include "drive/nfs/rpc_test_support.h"

namespace drive::nfs::rpc_tests {

using base::test_support::hex;
using testing::make_call;
using testing::parse_accepted;
using testing::Programs;
using testing::Reply;

// Part of every valid handle. The handle test needs a value with neighbours on both sides: one
// less stands for an earlier run, one more for a later generation.
constexpr std::uint64_t kGeneration = 1700000000123;

class RpcTest : public ::testing::Test {
 protected:
  // Must stay declared before p, which is built over it; members are constructed in this order.
  // Each test gets a new fixture, so files and call counts start afresh.
  MemoryFs fs;
  Programs p{fs, kGeneration};

  // Only for calls that get an accepted reply. The check is an EXPECT because ASSERT cannot be
  // used in a function that returns a value; without a reply the caller receives an empty Reply
  // and goes on to its own checks.
  Reply call(std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
             const std::function<void(XdrWriter&)>& args = {}) {
    auto reply = p.rpc.handle(make_call(77, prog, vers, proc, args));
    EXPECT_TRUE(reply.has_value());
    return reply ? parse_accepted(*reply) : Reply{};
  }
};

// A NULL call with AUTH_NONE, byte for byte as RFC 5531 lays it out, and its reply.
TEST_F(RpcTest, AnswersANullCallByteForByte) {
  auto call = hex(
      "0000002a 00000000 00000002 000186a3 00000003 00000000"  // xid 42 CALL v2 NFS v3 NULL
      "00000000 00000000 00000000 00000000");                  // null cred and verifier
  auto reply = p.rpc.handle(call);
  ASSERT_TRUE(reply);
  // The xid, REPLY, accepted, two words of null verifier and SUCCESS; NULL has no results to
  // follow them.
  EXPECT_EQ(*reply, hex("0000002a 00000001 00000000 00000000 00000000 00000000"));
}

TEST_F(RpcTest, RefusesWhatNoProgramServes) {
  struct Case {
    const char* what;
    std::uint32_t prog, vers, proc;
    AcceptStat stat;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
  };
  // 100021 is a program that was not added to the dispatcher. Procedure 22 lies one past COMMIT
  // (21), the last of NFS version 3.
  const Case cases[] = {
      {"unknown program", 100021, 4, 0, AcceptStat::ProgUnavail, {}},
      {"NFS version 2", kNfsProgram, 2, 0, AcceptStat::ProgMismatch, std::pair(3u, 3u)},
      {"NFS version 4", kNfsProgram, 4, 0, AcceptStat::ProgMismatch, std::pair(3u, 3u)},
      {"MOUNT version 1", kMountProgram, 1, 0, AcceptStat::ProgMismatch, std::pair(3u, 3u)},
      {"portmap version 4", kPortmapProgram, 4, 0, AcceptStat::ProgMismatch, std::pair(2u, 2u)},
      {"NFS procedure 22", kNfsProgram, 3, 22, AcceptStat::ProcUnavail, {}},
      {"MKNOD", kNfsProgram, 3, 11, AcceptStat::ProcUnavail, {}},
      {"LINK", kNfsProgram, 3, 15, AcceptStat::ProcUnavail, {}},
      {"MOUNT procedure 6", kMountProgram, 3, 6, AcceptStat::ProcUnavail, {}},
      {"portmap CALLIT", kPortmapProgram, 2, 5, AcceptStat::ProcUnavail, {}},
  };
  for (const auto& c : cases) {
    auto r = call(c.prog, c.vers, c.proc);
    EXPECT_EQ(r.xid, 77u) << c.what;
    EXPECT_EQ(r.stat, c.stat) << c.what;
    auto rest = r.results();
    // Only a version mismatch carries more: the lowest and highest version served. Reading both
    // lets done() below prove, for every case, that nothing else follows.
    if (c.range) {
      EXPECT_EQ(rest.get_u32(), c.range->first) << c.what;
      EXPECT_EQ(rest.get_u32(), c.range->second) << c.what;
    }
    EXPECT_TRUE(rest.done()) << c.what;
  }
}

TEST_F(RpcTest, DeniesAnotherRpcVersionAndIgnoresWhatIsNotACall) {
  // The record has no credentials or verifier, yet it is answered: decoding stops at version 3,
  // before the parts whose layout another version may change.
  auto v3 = hex("00000005 00000000 00000003 000186a3 00000003 00000000");
  auto reply = p.rpc.handle(v3);
  ASSERT_TRUE(reply);
  // MSG_DENIED, RPC_MISMATCH, versions 2 to 2.
  EXPECT_EQ(*reply, hex("00000005 00000001 00000001 00000000 00000002 00000002"));

  // Message type 1 is a reply, which gets no answer although its xid can be read; three bytes do
  // not even hold an xid.
  EXPECT_FALSE(p.rpc.handle(hex("00000005 00000001 00000000"))) << "a reply";
  EXPECT_FALSE(p.rpc.handle(hex("000000"))) << "no xid";
}

TEST_F(RpcTest, ACallWhoseHeaderDoesNotDecodeIsAnsweredGarbageArgs) {
  struct Case {
    const char* what;
    const char* record;
  };
  // The length 0x191 is 401, one over kMaxAuthBody. The last record ends before the RPC version,
  // so the failed read must lead to GARBAGE_ARGS and not to a version mismatch.
  const Case cases[] = {
      {"credentials over 400 bytes",
       "00000005 00000000 00000002 000186a3 00000003 00000000 00000000 00000191"},
      {"cut short in the credentials", "00000005 00000000 00000002 000186a3 00000003 00000000 0000"},
      {"no verifier", "00000005 00000000 00000002 000186a3 00000003 00000000 00000000 00000000"},
      {"only the xid and the type", "00000005 00000000"},
  };
  for (const auto& c : cases) {
    auto reply = p.rpc.handle(hex(c.record));
    ASSERT_TRUE(reply) << c.what << ": the client hears at once";
    const auto r = testing::parse_accepted(*reply);
    EXPECT_EQ(r.xid, 5u) << c.what;
    EXPECT_EQ(r.stat, AcceptStat::GarbageArgs) << c.what;
  }
}

TEST_F(RpcTest, GarbageArgumentsAreRefusedBeforeAnythingRuns) {
  const auto root = fs.root_dir();
  struct Case {
    const char* what;
    std::uint32_t prog, proc;
    std::function<void(XdrWriter&)> args;
  };
  const Case cases[] = {
      {"GETATTR with a byte after the handle", kNfsProgram, 1,
       [&](XdrWriter& w) {
         testing::put_fh(w, kGeneration, root);
         w.put_fixed(hex("00"));
       }},
      {"GETATTR without a handle", kNfsProgram, 1, {}},
      {"a handle over 64 bytes", kNfsProgram, 1,
       [&](XdrWriter& w) { w.put_opaque(base::Bytes(65, 1)); }},
      {"NULL with arguments", kNfsProgram, 0, [](XdrWriter& w) { w.put_u32(0); }},
      {"CREATE of an unknown mode", kNfsProgram, 8,
       [&](XdrWriter& w) {
         testing::put_fh(w, kGeneration, root);
         w.put_string("x");
         // Creation modes run from 0 to 2, so 3 is the first unknown one.
         w.put_u32(3);
       }},
      {"WRITE with an unknown stability", kNfsProgram, 7,
       [&](XdrWriter& w) {
         testing::put_fh(w, kGeneration, root);
         w.put_u64(0);
         w.put_u32(1);
         // Stability levels also end at 2. The offset, the count of 1 and the single data byte fit
         // together, which leaves this word as the only reason to refuse.
         w.put_u32(3);
         w.put_opaque(hex("61"));
       }},
      {"MNT with a path over 1024 bytes", kMountProgram, 1,
       [](XdrWriter& w) { w.put_string(std::string(1025, 'a')); }},
      {"GETPORT cut short", kPortmapProgram, 3, [](XdrWriter& w) { w.put_u32(kNfsProgram); }},
  };
  for (const auto& c : cases) {
    auto r = call(c.prog, c.prog == kPortmapProgram ? 2 : 3, c.proc, c.args);
    EXPECT_EQ(r.stat, AcceptStat::GarbageArgs) << c.what;
    // The dispatcher builds a failed reply anew from the status alone, so nothing a procedure had
    // already written may show up here.
    EXPECT_TRUE(r.rest.empty()) << c.what;
  }
  // The status alone would not show that the refusal came in time; the counters show that the file
  // system was never asked to create or write.
  EXPECT_EQ(fs.calls("create"), 0);
  EXPECT_EQ(fs.calls("write"), 0);
}

TEST_F(RpcTest, ChecksEveryHandleBeforeTheFileSystemSeesIt) {
  const auto root = fs.root_dir();
  // A handle is eight bytes of generation and then the id, so id_bytes cuts only the id: 3 leaves
  // a handle of 11 bytes.
  auto handle = [&](std::uint64_t generation, std::size_t id_bytes) {
    auto h = make_handle(generation, root);
    h.resize(8 + id_bytes);
    return h;
  };
  struct Case {
    const char* what;
    base::Bytes handle;
    nfsstat3 status;
  };
  // The generation is judged before the id's length: a cut id from an earlier run is STALE, while
  // a 15-byte id of the current run is BADHANDLE. Seven bytes cannot even hold a generation.
  const Case cases[] = {
      {"the current handle", handle(kGeneration, 16), nfsstat3::NFS3_OK},
      {"7 bytes", base::Bytes(7, 0), nfsstat3::NFS3ERR_BADHANDLE},
      {"a handle of an earlier run", handle(kGeneration - 1, 16), nfsstat3::NFS3ERR_STALE},
      {"an earlier run, id cut short", handle(kGeneration - 1, 3), nfsstat3::NFS3ERR_STALE},
      {"a later generation", handle(kGeneration + 1, 16), nfsstat3::NFS3ERR_BADHANDLE},
      {"a 15-byte id", handle(kGeneration, 15), nfsstat3::NFS3ERR_BADHANDLE},
      {"a 17-byte id", [&] {
         auto h = handle(kGeneration, 16);
         h.push_back(0);
         return h;
       }(), nfsstat3::NFS3ERR_BADHANDLE},
      {"an id nobody knows", make_handle(kGeneration, base::Uuid::new_v4()),
       nfsstat3::NFS3ERR_STALE},
  };
  for (const auto& c : cases) {
    auto r = p.nfs3(1, [&](XdrWriter& w) { w.put_opaque(c.handle); });
    // A bad handle is an NFS error inside a successful RPC reply; the two statuses are separate.
    ASSERT_EQ(r.stat, AcceptStat::Success) << c.what;
    auto rest = r.results();
    EXPECT_EQ(static_cast<nfsstat3>(rest.get_u32()), c.status) << c.what;
    // Takes the attributes off the reader, so that done() holds for the successful case too.
    if (c.status == nfsstat3::NFS3_OK) testing::get_fattr3(rest);
    EXPECT_TRUE(rest.done()) << c.what << ": a failed GETATTR carries nothing more";
  }
}

TEST(Handle, GenerationLeastSignificantByteFirstThenTheId) {
  auto id = *base::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(make_handle(0x0102030405060708ull, id),
            hex("0807060504030201 00112233445566778899aabbccddeeff"));
  // The first eight bytes of the id read most significant first, 0x0011223344556677; the
  // generation in the handle goes the other way round.
  EXPECT_EQ(file_key(id), 4822678189205111ull);
}

TEST_F(RpcTest, PortmapperPointsAtItsOwnPort) {
  auto getport = [&](std::uint32_t prog, std::uint32_t vers, std::uint32_t prot) {
    auto r = call(kPortmapProgram, 2, 3, [&](XdrWriter& w) {
      w.put_u32(prog);
      w.put_u32(vers);
      w.put_u32(prot);
      w.put_u32(0);
    });
    EXPECT_EQ(r.stat, AcceptStat::Success);
    return r.results().get_u32();
  };
  // 2049 is the port that Programs is expected to give its portmapper; NFS and MOUNT share it.
  EXPECT_EQ(getport(kNfsProgram, 3, kIpProtoTcp), 2049u);
  EXPECT_EQ(getport(kMountProgram, 3, kIpProtoTcp), 2049u);
  EXPECT_EQ(getport(kNfsProgram, 3, 17), 0u) << "no UDP";
  EXPECT_EQ(getport(kNfsProgram, 4, kIpProtoTcp), 0u);
  EXPECT_EQ(getport(100021, 4, kIpProtoTcp), 0u) << "no lock manager";

  const auto dumped = call(kPortmapProgram, 2, 4);
  auto dump = dumped.results();
  int listed = 0;
  while (dump.get_bool()) {
    dump.get_u32();
    dump.get_u32();
    EXPECT_EQ(dump.get_u32(), kIpProtoTcp);
    EXPECT_EQ(dump.get_u32(), 2049u);
    ++listed;
  }
  // The portmapper itself, MOUNT and NFS.
  EXPECT_EQ(listed, 3);
  EXPECT_TRUE(dump.done());
}

TEST_F(RpcTest, MountHandsOutTheRootAndFoldersBelowIt) {
  const auto docs = fs.add_dir(fs.root_dir(), "docs");
  const auto inner = fs.add_dir(docs, "inner");
  fs.add_file(docs, "note.md", "x");
  auto mnt = [&](std::string path) {
    auto r = call(kMountProgram, 3, 1, [&](XdrWriter& w) { w.put_string(path); });
    EXPECT_EQ(r.stat, AcceptStat::Success);
    return r;
  };
  struct Case {
    std::string path;
    mountstat3 status;
    base::Uuid id;
  };
  // An empty path means the root, and a trailing slash changes nothing. A file exists but cannot
  // be mounted, hence NOTDIR and not NOENT.
  const Case cases[] = {
      {"/", mountstat3::MNT3_OK, fs.root_dir()},
      {"", mountstat3::MNT3_OK, fs.root_dir()},
      {"/docs/inner/", mountstat3::MNT3_OK, inner},
      {"/docs/missing", mountstat3::MNT3ERR_NOENT, {}},
      {"/docs/note.md", mountstat3::MNT3ERR_NOTDIR, {}},
  };
  for (const auto& c : cases) {
    const auto reply = mnt(c.path);
    auto r = reply.results();
    EXPECT_EQ(static_cast<mountstat3>(r.get_u32()), c.status) << c.path;
    // A failed mount carries its status alone; the handle and the list of flavours follow only
    // MNT3_OK.
    if (c.status == mountstat3::MNT3_OK) {
      auto fh = r.get_opaque(64);
      EXPECT_EQ(base::Bytes(fh.begin(), fh.end()), make_handle(kGeneration, c.id)) << c.path;
      EXPECT_EQ(r.get_u32(), 1u) << "one flavour";
      EXPECT_EQ(r.get_u32(), 1u) << "AUTH_SYS";
    }
    EXPECT_TRUE(r.done()) << c.path;
  }

  const auto exported = call(kMountProgram, 3, 5);
  auto exports = exported.results();
  // One export: true announces it, its path follows, the first false closes its empty list of
  // groups and the second the list of exports.
  EXPECT_TRUE(exports.get_bool());
  EXPECT_EQ(exports.get_string(1024), "/");
  EXPECT_FALSE(exports.get_bool());
  EXPECT_FALSE(exports.get_bool());
  EXPECT_TRUE(exports.done());
  for (std::uint32_t proc : {0u, 2u, 3u, 4u}) {
    auto r = call(kMountProgram, 3, proc, [&](XdrWriter& w) {
      // Of these four procedures only UMNT (3) takes an argument, the path.
      if (proc == 3) w.put_string("/");
    });
    EXPECT_EQ(r.stat, AcceptStat::Success) << proc;
  }
}

}  // namespace drive::nfs::rpc_tests
