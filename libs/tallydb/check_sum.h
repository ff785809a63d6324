#pragma once
// The check sum of the derived files (the tables' cache): CRC-32C, the Castagnoli polynomial.
// Against accidental damage it is as strong as the CRC-32 of zlib (32 bits; every burst of up to
// 32 bits and every odd number of flipped bits caught, and a larger minimum distance at the
// lengths of a frame), and x86-64 computes it in hardware (SSE4.2) at several bytes a cycle,
// where a table-driven CRC-32 costs a few instructions a byte. Where the instruction is missing
// the same sum is computed from tables. Not for the log, whose format stays as it is.
#include <cstdint>

#include "base/bytes.h"

namespace tallydb {

// The CRC-32C of `b` continued from `crc` (0 to start): crc32c(crc32c(0, a), b) is the sum of
// a followed by b.
std::uint32_t crc32c(std::uint32_t crc, base::ByteView b);

namespace detail {
// The table-driven form, whatever the processor offers; for tests of the hardware form.
std::uint32_t crc32c_portable(std::uint32_t crc, base::ByteView b);
}  // namespace detail

}  // namespace tallydb
