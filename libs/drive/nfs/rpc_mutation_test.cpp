// The fuzz entry point driven by deterministic mutations of a stream of valid calls, so that the
// decoders are checked under the sanitizers on every build, also where libFuzzer is missing.
#include <gtest/gtest.h>

#include <random>

#include "base/mutation_test_support.h"
#include "drive/nfs/rpc_fuzz.cpp"  // NOLINT(bugprone-suspicious-include)
#include "drive/nfs/rpc_test_support.h"

namespace drive::nfs::fuzz {

// One call of every procedure of the three programs, framed as on a connection.
base::Bytes valid_stream() {
  // The same ids that LLVMFuzzerTestOneInput gives its root, "folder" and "note.md"; with the
  // shared kGeneration, the handles made from them name real entries of that tree.
  const auto root = fuzz_id(0x11);
  const auto folder = fuzz_id(0x22);
  const auto file = fuzz_id(0x33);
  auto fh = [&](XdrWriter& w, const base::Uuid& id) { w.put_opaque(make_handle(kGeneration, id)); };
  auto sattr = [](XdrWriter& w) {
    w.put_bool(true);
    w.put_u32(0644);
    w.put_bool(false);
    w.put_bool(false);
    w.put_bool(true);
    w.put_u64(3);
    w.put_u32(2);
    w.put_u32(1);
    w.put_u32(2);
    w.put_u32(1);
    w.put_u32(0);
  };
  // Each row pairs a procedure number with a writer of its arguments; the empty writer of
  // procedure 0 adds none. CREATE (8) stands twice because its mode word selects what follows:
  // attributes after 0, an eight-byte verifier after 2.
  std::vector<std::pair<std::uint32_t, std::function<void(XdrWriter&)>>> nfs = {
      {0, {}},
      {1, [&](XdrWriter& w) { fh(w, file); }},
      {2, [&](XdrWriter& w) { fh(w, file); sattr(w); w.put_bool(false); }},
      {3, [&](XdrWriter& w) { fh(w, folder); w.put_string("note.md"); }},
      {4, [&](XdrWriter& w) { fh(w, file); w.put_u32(0x3f); }},
      {5, [&](XdrWriter& w) { fh(w, file); }},
      {6, [&](XdrWriter& w) { fh(w, file); w.put_u64(1); w.put_u32(100); }},
      {7, [&](XdrWriter& w) { fh(w, file); w.put_u64(2); w.put_u32(3); w.put_u32(2); w.put_string("abc"); }},
      {8, [&](XdrWriter& w) { fh(w, folder); w.put_string("new.md"); w.put_u32(0); sattr(w); }},
      {8, [&](XdrWriter& w) { fh(w, folder); w.put_string("ex.md"); w.put_u32(2); w.put_u64(7); }},
      {9, [&](XdrWriter& w) { fh(w, root); w.put_string("dir"); sattr(w); }},
      {10, [&](XdrWriter& w) { fh(w, root); w.put_string("l"); sattr(w); w.put_string("x"); }},
      {14, [&](XdrWriter& w) { fh(w, folder); w.put_string("new.md"); fh(w, root); w.put_string("moved.md"); }},
      {16, [&](XdrWriter& w) { fh(w, root); w.put_u64(0); w.put_u64(0); w.put_u32(4096); }},
      {17, [&](XdrWriter& w) { fh(w, root); w.put_u64(0); w.put_u64(0); w.put_u32(4096); w.put_u32(8192); }},
      {18, [&](XdrWriter& w) { fh(w, root); }},
      {19, [&](XdrWriter& w) { fh(w, root); }},
      {20, [&](XdrWriter& w) { fh(w, root); }},
      {12, [&](XdrWriter& w) { fh(w, root); w.put_string("moved.md"); }},
      {13, [&](XdrWriter& w) { fh(w, root); w.put_string("dir"); }},
  };
  base::Bytes out;
  // Every call gets a record mark of its own, so mutations can hit fragment lengths and
  // last-fragment bits as well as the calls.
  auto add = [&](const base::Bytes& call) {
    auto f = frame_record(call);
    out.insert(out.end(), f.begin(), f.end());
  };
  std::uint32_t xid = 0;
  for (const auto& [proc, args] : nfs) add(testing::make_call(++xid, kNfsProgram, 3, proc, args));
  add(testing::make_call(++xid, kMountProgram, 3, 1, [](XdrWriter& w) { w.put_string("/folder"); }));
  add(testing::make_call(++xid, kMountProgram, 3, 5));
  add(testing::make_call(++xid, kPortmapProgram, 2, 3, [](XdrWriter& w) {
    for (std::uint32_t v : {kNfsProgram, 3u, kIpProtoTcp, 0u}) w.put_u32(v);
  }));
  add(testing::make_call(++xid, kPortmapProgram, 2, 4));
  return out;
}

TEST(RpcDecoder, SurvivesMutatedCalls) {
  const base::Bytes valid = valid_stream();
  // The input is also tried whole as one record. The first mark is then taken for the xid and the
  // first call's xid, 1, for the message type, which is REPLY, so that attempt ends at once and
  // only the assembler's records reach the programs.
  ASSERT_EQ(LLVMFuzzerTestOneInput(valid.data(), valid.size()), 0);
  // The fixed seed gives the same mutations on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < 4000; ++round) {
    // Mutations start from the valid stream each round and do not pile up, but the file tree is
    // static and keeps what earlier rounds changed.
    base::Bytes b = valid;
    base::test_support::mutate(b, rng);
    ASSERT_EQ(LLVMFuzzerTestOneInput(b.data(), b.size()), 0);
  }
}

}  // namespace drive::nfs::fuzz
