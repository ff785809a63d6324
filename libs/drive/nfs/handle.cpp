/*
 * Turns file ids into the handles clients hold and back again, and into the numeric keys that
 * listings resume by. A server draws one generation and passes it both to make_handle and to
 * resolve_handle, which accepts only handles carrying that same number.
 */
#include "drive/nfs/handle.h"

#include <algorithm>
#include <chrono>

#include "drive/nfs/file_system.h"
#include "drive/nfs/log.h"

namespace drive::nfs {

std::uint64_t file_key(const base::Uuid& id) {
  std::uint64_t k = 0;
  // An id beginning 00 00 00 00 00 00 01 02 gives 258. With the first byte most significant, keys
  // never decrease along ids sorted byte by byte.
  for (std::size_t i = 0; i < 8; ++i) k = (k << 8) | id.bytes[i];
  return k;
}

std::size_t entries_through_cookie(std::span<const base::Uuid> sorted_ids, std::uint64_t cookie) {
  if (cookie == 0) return 0;
  // Keys 5, 9, 12 with cookie 9 give 2.
  std::size_t n = 0;
  while (n < sorted_ids.size() && file_key(sorted_ids[n]) <= cookie) ++n;
  return n;
}

std::uint64_t new_generation() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::array<std::uint8_t, 8> generation_bytes(std::uint64_t generation) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(generation >> (8 * i));
  return out;
}

base::Bytes make_handle(std::uint64_t generation, const base::Uuid& id) {
  base::Bytes out;
  out.reserve(kHandleSize);
  const auto g = generation_bytes(generation);
  out.insert(out.end(), g.begin(), g.end());
  out.insert(out.end(), id.bytes.begin(), id.bytes.end());
  return out;
}

NfsResult<base::Uuid> resolve_handle(std::uint64_t generation, base::ByteView handle) {
  if (handle.size() < 8) return std::unexpected(nfsstat3::NFS3ERR_BADHANDLE);
  std::uint64_t g = 0;
  for (std::size_t i = 0; i < 8; ++i) g |= std::uint64_t{handle[i]} << (8 * i);
  // The generation is compared before the full length, so an older handle is stale whatever its
  // length.
  if (g < generation) return std::unexpected(nfsstat3::NFS3ERR_STALE);
  if (g > generation) return std::unexpected(nfsstat3::NFS3ERR_BADHANDLE);
  if (handle.size() != kHandleSize) {
    KS_LOG(ks::diag::Level::Warn, kNfsTarget, "cannot resolve fh: " + base::to_hex(handle));
    return std::unexpected(nfsstat3::NFS3ERR_BADHANDLE);
  }
  base::Uuid id;
  std::copy(handle.begin() + 8, handle.end(), id.bytes.begin());
  return id;
}

}  // namespace drive::nfs
