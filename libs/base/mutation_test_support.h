#pragma once
// For tests only: deterministic random edits of valid input, for driving decoders' fuzz entry
// points under the sanitizers where libFuzzer is missing.
#include <cstdint>
#include <iterator>
#include <random>

#include "base/bytes.h"

namespace base::test_support {

// One to four edits: a flipped bit, a byte set to a value decoders treat specially, the input
// cut short, or such a byte inserted.
inline void mutate(Bytes& b, std::mt19937_64& rng) {
  static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x7f, 0x80, 0xfa,
                                                  0xfb, 0xfc, 0xfd, 0xfe, 0xff};
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !b.empty(); ++e) {
    const std::size_t at = rng() % b.size();
    switch (rng() % 4) {
      case 0:
        b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        b[at] = kInteresting[rng() % std::size(kInteresting)];
        break;
      case 2:
        b.resize(at);
        break;
      default:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at),
                 kInteresting[rng() % std::size(kInteresting)]);
    }
  }
}

}  // namespace base::test_support
