#pragma once
// The content of a document a client is writing, before it is stored: the bytes up to the last
// one written, and a length that may reach past them. What lies between is zero, as a file grown
// by a truncation reads, without being held as zero bytes.
//
// The bytes are held in pieces of a fixed size, so that a file written front to back (a copy,
// a save) grows by one new piece at a time: nothing already written is moved again, and no
// byte is zeroed only to be written over.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"

namespace drive {

class PendingContent {
 public:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  PendingContent() = default;
  explicit PendingContent(base::ByteView content);

  std::uint64_t size() const { return size_; }
  // The bytes held, which is less than size() when the tail is all zeros.
  std::uint64_t held() const { return held_; }

  // May throw std::bad_alloc; nothing has changed then.
  void write(std::uint64_t offset, base::ByteView data);
  void resize(std::uint64_t size);
  // Up to `count` bytes from `offset` (none at or past the end).
  base::Bytes read(std::uint64_t offset, std::uint64_t count) const;
  // The whole content, the zero tail written out: what is stored.
  base::Bytes whole() const;

 private:
  // Copies `n` bytes between the content at `at` and `p`, piece by piece.
  void copy_in(std::uint64_t at, const std::uint8_t* p, std::size_t n);
  void copy_out(std::uint64_t at, std::uint8_t* p, std::size_t n) const;
  void zero(std::uint64_t from, std::uint64_t to);

  // Enough pieces to hold bytes [0, held_), each kPiece long.
  std::vector<std::unique_ptr<std::uint8_t[]>> pieces_;
  std::uint64_t held_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace drive
