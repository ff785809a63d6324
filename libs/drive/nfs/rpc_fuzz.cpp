// Feeds arbitrary bytes to the server the way a connection does: through the record assembler,
// every whole record to the dispatcher with the portmapper, MOUNT and NFS programs over a small
// tree. Nothing may crash, and no length read from the input may size an allocation beyond what
// the input holds (run with -malloc_limit_mb to catch that).
#include <cstddef>
#include <cstdint>

#include "drive/nfs/memory_fs_test_support.h"
#include "drive/nfs/mount.h"
#include "drive/nfs/nfs3.h"
#include "drive/nfs/portmap.h"
#include "drive/nfs/record.h"

namespace drive::nfs::fuzz {

// Fixed ids, so that inputs can carry handles that reach the procedures.
inline base::Uuid fuzz_id(std::uint8_t b) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(b);
  return base::Uuid::from_bytes(bytes);
}
constexpr std::uint64_t kGeneration = 1;

}  // namespace drive::nfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace drive::nfs;
  using namespace drive::nfs::fuzz;
  static MemoryFs& fs = *[] {
    auto* f = new MemoryFs(fuzz_id(0x11));
    auto dir = f->add_dir(f->root_dir(), "folder", fuzz_id(0x22));
    f->add_file(dir, "note.md", "hello", fuzz_id(0x33));
    return f;
  }();
  PortmapProgram portmap(2049);
  MountProgram mount(fs, kGeneration);
  Nfs3Program nfs(fs, kGeneration);
  RpcDispatcher rpc;
  rpc.add(portmap);
  rpc.add(mount);
  rpc.add(nfs);

  // As one record and as a stream.
  (void)rpc.handle(base::ByteView(data, size));
  RecordAssembler records;
  records.feed(base::ByteView(data, size));
  while (auto r = records.next()) (void)rpc.handle(*r);
  return 0;
}
