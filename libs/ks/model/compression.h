#pragma once
// How hard the deflate encoder works on a document body before it is encrypted: level 6 for
// bodies that look like text, level 0 (stored blocks, still a deflate stream) for short bodies and
// for bodies that look binary, which rarely shrink and would only cost time.
#include <cstddef>
#include <string_view>

#include "base/bytes.h"

namespace ks::model {

inline constexpr std::string_view kCompressionTarget = "vo_ra::model::compression_service";

// Bodies shorter than this are stored.
inline constexpr std::size_t kMinCompressedSize = 256;
// A zero byte among the first this many bytes marks a body as binary.
inline constexpr std::size_t kBinaryScanSize = 8000;

inline constexpr int kStoredLevel = 0;
inline constexpr int kTextLevel = 6;

// kStoredLevel or kTextLevel; scans at most kBinaryScanSize bytes.
int compression_level(base::ByteView content);

}  // namespace ks::model
