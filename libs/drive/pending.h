#pragma once
// The content of a document a client is writing, before it is stored: the bytes up to the last
// one written, and a length that may reach past them. What lies between is zero, as a file grown
// by a truncation reads, without being held as zero bytes.
#include <cstdint>

#include "base/bytes.h"

namespace drive {

class PendingContent {
 public:
  PendingContent() = default;
  explicit PendingContent(base::Bytes content) : dense_(std::move(content)), size_(dense_.size()) {}

  std::uint64_t size() const { return size_; }
  // The bytes held, which is less than size() when the tail is all zeros.
  std::uint64_t held() const { return dense_.size(); }

  // May throw std::bad_alloc; nothing has changed then.
  void write(std::uint64_t offset, base::ByteView data);
  void resize(std::uint64_t size);
  // Up to `count` bytes from `offset` (none at or past the end).
  base::Bytes read(std::uint64_t offset, std::uint64_t count) const;
  // The whole content, the zero tail written out: what is stored.
  base::Bytes whole() const;

 private:
  base::Bytes dense_;
  std::uint64_t size_ = 0;
};

}  // namespace drive
