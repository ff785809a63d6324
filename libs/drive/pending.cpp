#include "drive/pending.h"

#include <algorithm>
#include <cstring>

namespace drive {

void PendingContent::write(std::uint64_t offset, base::ByteView data) {
  if (data.empty()) {
    size_ = std::max(size_, offset);
    return;
  }
  const std::uint64_t end = offset + data.size();
  if (end > dense_.size()) {
    // Grown to the end of this write only; growth by doubling keeps many small appends cheap.
    if (end > dense_.capacity()) {
      dense_.reserve(static_cast<std::size_t>(
          std::max<std::uint64_t>(end, std::min<std::uint64_t>(2 * dense_.capacity(), end + (end >> 1)))));
    }
    dense_.resize(static_cast<std::size_t>(end), 0);
  }
  std::memcpy(dense_.data() + offset, data.data(), data.size());
  size_ = std::max(size_, end);
}

void PendingContent::resize(std::uint64_t size) {
  if (size < dense_.size()) dense_.resize(static_cast<std::size_t>(size));
  size_ = size;
}

base::Bytes PendingContent::read(std::uint64_t offset, std::uint64_t count) const {
  if (offset >= size_) return {};
  const std::uint64_t end = std::min(size_, offset + std::min(count, size_ - offset));
  base::Bytes out(static_cast<std::size_t>(end - offset), 0);
  if (offset < dense_.size()) {
    const auto from_dense = std::min<std::uint64_t>(end, dense_.size()) - offset;
    std::memcpy(out.data(), dense_.data() + offset, static_cast<std::size_t>(from_dense));
  }
  return out;
}

base::Bytes PendingContent::whole() const {
  base::Bytes out;
  out.reserve(static_cast<std::size_t>(size_));
  out.assign(dense_.begin(), dense_.end());
  out.resize(static_cast<std::size_t>(size_), 0);
  return out;
}

}  // namespace drive
