/*
 * Chooses the compression level for a piece of content: short content and content that looks
 * binary are stored, the rest is compressed as text.
 */
#include "ks/io/compression.h"

#include <algorithm>
#include <cstring>

#include "ks/service/logging.h"

namespace ks::io {

using service::Level;

int compression_level(base::ByteView content) {
  if (content.size() < kMinCompressedSize) {
    KS_LOG(Level::Debug, kCompressionTarget, "no compression");
    return kStoredLevel;
  }
  // A zero byte marks content as binary, but one beyond the scanned prefix goes unnoticed.
  const std::size_t scan = std::min(content.size(), kBinaryScanSize);
  if (std::memchr(content.data(), 0, scan) != nullptr) {
    KS_LOG(Level::Debug, kCompressionTarget, "no compression");
    return kStoredLevel;
  }
  KS_LOG(Level::Debug, kCompressionTarget, "compression used");
  return kTextLevel;
}

}  // namespace ks::io
