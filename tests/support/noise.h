#pragma once
// Bytes that do not compress, the same for the same seed: a sealed body is as large as such a
// content, so a test can fill a disk or pass a size limit with it.
#include <cstddef>
#include <cstdint>
#include <string>

namespace test_support {

inline std::string noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

}  // namespace test_support
