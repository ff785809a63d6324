/*
 * Computes CRC-32C over a byte view, choosing at run time between the SSE4.2 instruction and
 * tables built at compile time. Both routes invert the sum on entry and again on exit, so a
 * finished sum can be passed back in to continue over more bytes. The portable route can also be
 * called directly, so that the two can be compared.
 */
#include "tallydb/check_sum.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tallydb {

namespace {

constexpr std::uint32_t kPolynomial = 0x82f63b78;  // Castagnoli, reflected

// Slicing by eight: table k maps a byte to its contribution k bytes further on.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
    t[0][i] = c;
  }
  // Each table pushes the one before it through one more zero byte, so in an eight-byte word table
  // 7 serves the first byte and table 0 the last.
  for (std::uint32_t i = 0; i < 256; ++i)
    for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}
constexpr auto kTables = make_tables();

std::uint32_t portable(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = ~crc;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // The lookups take the first byte in memory from the low bits, so a big-endian load is swapped
    // first.
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    // The 32-bit sum touches only the word's first four bytes.
    w ^= c;
    c = kTables[7][w & 0xff] ^ kTables[6][(w >> 8) & 0xff] ^ kTables[5][(w >> 16) & 0xff] ^
        kTables[4][(w >> 24) & 0xff] ^ kTables[3][(w >> 32) & 0xff] ^
        kTables[2][(w >> 40) & 0xff] ^ kTables[1][(w >> 48) & 0xff] ^ kTables[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xff];
  return ~c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t hardware(std::uint32_t crc, const std::uint8_t* p,
                                                        std::size_t n) {
  std::uint64_t c = ~crc;
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    n -= 8;
  }
  // The instruction leaves the upper 32 bits zero, so narrowing loses nothing.
  auto c32 = static_cast<std::uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

bool has_hardware() {
  static const bool yes = [] {
    __builtin_cpu_init();  // may run before the constructor that would otherwise do it
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return yes;
}
#endif

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, base::ByteView b) {
#if defined(__x86_64__)
  if (has_hardware()) return hardware(crc, b.data(), b.size());
#endif
  return portable(crc, b.data(), b.size());
}

namespace detail {
std::uint32_t crc32c_portable(std::uint32_t crc, base::ByteView b) {
  return portable(crc, b.data(), b.size());
}
}  // namespace detail

}  // namespace tallydb
