#pragma once
// For tests only: keys and ids with a recognisable byte pattern (first, first+1, ...).
#include <cstddef>
#include <cstdint>

#include "base/uuid.h"
#include "ks/model/symkey.h"

namespace ks::model::test_support {

inline AesKey key_from(std::uint8_t first) {
  AesKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

inline base::Uuid uuid_of(std::uint8_t first) {
  base::Uuid u;
  for (std::size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<std::uint8_t>(first + i);
  return u;
}

}  // namespace ks::model::test_support
