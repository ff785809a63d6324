#pragma once
// For tests only: a temporary folder, whole-file reads and writes, recognisable ids.
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "base/bytes.h"
#include "base/uuid.h"

namespace tallydb::test_support {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char t[] = "/tmp/tallydb-test-XXXXXX";
    path = ::mkdtemp(t);
  }
  // A directory that cannot be removed is left behind with a word, not a thrown error: thrown
  // from here it would end the whole test program.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) std::fprintf(stderr, "left %s behind: %s\n", path.c_str(), ec.message().c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline base::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const base::Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The bytes of a hex text.
inline void write_hex_file(const std::filesystem::path& p, std::string_view hex) {
  write_file(p, *base::from_hex(hex));
}

// The id whose first byte is n and the rest zero.
inline base::Uuid id(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[0] = n;
  return base::Uuid::from_bytes(b);
}

}  // namespace tallydb::test_support
