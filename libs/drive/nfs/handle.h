#pragma once
// File handles on the wire: the server generation (8 bytes, least significant first) followed
// by the file's 16 id bytes. The generation is fixed when the server is created, so handles
// of an earlier run are recognisably old.
#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/uuid.h"
#include "drive/nfs/nfs3_types.h"

namespace drive::nfs {

inline constexpr std::size_t kHandleSize = 24;

// Milliseconds since the Unix epoch, now: a new server's generation.
std::uint64_t new_generation();

// The generation in handle byte order: also the write verifier.
std::array<std::uint8_t, 8> generation_bytes(std::uint64_t generation);

base::Bytes make_handle(std::uint64_t generation, const base::Uuid& id);

// The id a handle names; NFS3ERR_STALE for a handle of an earlier generation and
// NFS3ERR_BADHANDLE for one that is too short, of a later generation or of the wrong length.
NfsResult<base::Uuid> resolve_handle(std::uint64_t generation, base::ByteView handle);

}  // namespace drive::nfs
