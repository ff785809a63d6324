/*
 * Runs compression_level over a table of bodies on either side of each threshold, so that an
 * off-by-one in the length test or the zero-byte scan gives a wrong level.
 */
#include "ks/model/compression.h"

#include <gtest/gtest.h>

namespace ks::model {
namespace {

// zero_at must be below n, as the index is not checked.
base::Bytes compressible_bytes(std::size_t n, std::optional<std::size_t> zero_at = std::nullopt) {
  base::Bytes b(n, 'a');
  if (zero_at) b[*zero_at] = 0;
  return b;
}

TEST(CompressionLevel, SizeAndZeroByteThresholds) {
  const struct {
    std::string_view name;
    base::Bytes body;
    int level;
  } cases[] = {
      {"empty", {}, 0},
      {"255 bytes", compressible_bytes(255), 0},
      {"256 bytes of text", compressible_bytes(256), 6},
      {"zero byte at 7999", compressible_bytes(9000, 7999), 0},
      {"zero byte at 8000", compressible_bytes(9000, 8000), 6},
      {"zero byte first", compressible_bytes(300, 0), 0},
      {"utf-16 latin text",
       [] {
         base::Bytes b;
         // Latin text in UTF-16 has a zero in every second byte, so these 400 bytes count as
         // binary.
         for (int i = 0; i < 200; ++i) b.insert(b.end(), {'h', 0});
         return b;
       }(),
       0},
      {"utf-8 text",
       [] {
         std::string s;
         while (s.size() < 300) s += "Grüße, 世界 ";
         return base::Bytes(s.begin(), s.end());
       }(),
       6},
  };
  for (const auto& c : cases) EXPECT_EQ(compression_level(c.body), c.level) << c.name;
}

}  // namespace
}  // namespace ks::model
