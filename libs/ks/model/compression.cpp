/*
 * Picks the deflate level for a body from its length and a scan for a zero byte, logging the
 * choice at debug level. The length test comes first, so an empty body never reaches memchr.
 */
#include "ks/model/compression.h"

#include <algorithm>
#include <cstring>

#include "ks/diag/logging.h"

namespace ks::model {

using diag::Level;

int compression_level(base::ByteView content) {
  if (content.size() < kMinCompressedSize) {
    KS_LOG(Level::Debug, kCompressionTarget, "no compression");
    return kStoredLevel;
  }
  const std::size_t scan = std::min(content.size(), kBinaryScanSize);
  if (std::memchr(content.data(), 0, scan) != nullptr) {
    KS_LOG(Level::Debug, kCompressionTarget, "no compression");
    return kStoredLevel;
  }
  KS_LOG(Level::Debug, kCompressionTarget, "compression used");
  return kTextLevel;
}

}  // namespace ks::model
