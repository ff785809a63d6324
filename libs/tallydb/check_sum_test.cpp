/*
 * Checks the CRC-32C functions against fixed sums, against continuation at each possible cut, and
 * against each other on random bytes.
 */
#include "tallydb/check_sum.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

namespace tallydb {
namespace {

TEST(CheckSum, KnownSumsAndContinuation) {
  struct Case {
    base::Bytes input;
    std::uint32_t sum;
  };
  const std::string_view digits = "123456789";
  const Case cases[] = {
      {{}, 0},
      {base::Bytes(digits.begin(), digits.end()), 0xe3069283},
      {base::Bytes(32, 0x00), 0x8a9136aa},
      {base::Bytes(32, 0xff), 0x62a8ab43},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c(0, c.input), c.sum);
    EXPECT_EQ(detail::crc32c_portable(0, c.input), c.sum);
    // Both ends are included, so an empty first or second part must leave the sum as it was.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      const base::ByteView all(c.input);
      EXPECT_EQ(crc32c(crc32c(0, all.first(cut)), all.subspan(cut)), c.sum) << cut;
    }
  }
}

// Whichever form runs here agrees with the table-driven one at every length and alignment, and
// a flipped bit anywhere changes the sum.
TEST(CheckSum, BothFormsAgreeAndSeeAFlippedBit) {
  // A fixed seed gives the same bytes and flips on each run.
  std::mt19937 rng(7);
  base::Bytes data(600);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t offset = 0; offset < 8; ++offset) {
    // The step grows with the length: 0 to 8 one by one, then 10, 12, 14, 16, 19 and so on.
    for (std::size_t n = 0; offset + n <= data.size(); n += 1 + n / 8) {
      const base::ByteView v = base::ByteView(data).subspan(offset, n);
      const std::uint32_t sum = crc32c(0, v);
      ASSERT_EQ(sum, detail::crc32c_portable(0, v)) << offset << " " << n;
      // An empty view has no bit to flip, and the modulo below would divide by zero.
      if (n == 0) continue;
      base::Bytes flipped(v.begin(), v.end());
      flipped[rng() % n] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      EXPECT_NE(crc32c(0, flipped), sum);
    }
  }
}

}  // namespace
}  // namespace tallydb
