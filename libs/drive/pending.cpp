#include "drive/pending.h"

#include <algorithm>
#include <cstring>

namespace drive {

namespace {

std::size_t pieces_for(std::uint64_t bytes) {
  return static_cast<std::size_t>((bytes + PendingContent::kPiece - 1) / PendingContent::kPiece);
}

}  // namespace

PendingContent::PendingContent(base::ByteView content) {
  write(0, content);
}

void PendingContent::copy_in(std::uint64_t at, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto in_piece = static_cast<std::size_t>(at % kPiece);
    const auto step = std::min(n, kPiece - in_piece);
    std::memcpy(pieces_[static_cast<std::size_t>(at / kPiece)].get() + in_piece, p, step);
    at += step;
    p += step;
    n -= step;
  }
}

void PendingContent::copy_out(std::uint64_t at, std::uint8_t* p, std::size_t n) const {
  while (n > 0) {
    const auto in_piece = static_cast<std::size_t>(at % kPiece);
    const auto step = std::min(n, kPiece - in_piece);
    std::memcpy(p, pieces_[static_cast<std::size_t>(at / kPiece)].get() + in_piece, step);
    at += step;
    p += step;
    n -= step;
  }
}

void PendingContent::zero(std::uint64_t from, std::uint64_t to) {
  while (from < to) {
    const auto in_piece = static_cast<std::size_t>(from % kPiece);
    const auto step =
        static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kPiece - in_piece));
    std::memset(pieces_[static_cast<std::size_t>(from / kPiece)].get() + in_piece, 0, step);
    from += step;
  }
}

void PendingContent::write(std::uint64_t offset, base::ByteView data) {
  if (data.empty()) {
    size_ = std::max(size_, offset);
    return;
  }
  const std::uint64_t end = offset + data.size();
  if (end > held_) {
    // Every new piece is made before anything changes, so that a failed allocation leaves the
    // content as it was.
    const auto needed = pieces_for(end);
    if (needed > pieces_.size()) {
      std::vector<std::unique_ptr<std::uint8_t[]>> fresh;
      fresh.reserve(needed - pieces_.size());
      while (pieces_.size() + fresh.size() < needed) {
        fresh.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kPiece));
      }
      pieces_.reserve(needed);
      for (auto& f : fresh) pieces_.push_back(std::move(f));
    }
    // Between what was held and this write the content reads as zeros.
    if (offset > held_) zero(held_, offset);
    held_ = end;
  }
  copy_in(offset, data.data(), data.size());
  size_ = std::max(size_, end);
}

void PendingContent::resize(std::uint64_t size) {
  if (size < held_) {
    held_ = size;
    pieces_.resize(pieces_for(held_));
  }
  size_ = size;
}

base::Bytes PendingContent::read(std::uint64_t offset, std::uint64_t count) const {
  if (offset >= size_) return {};
  const std::uint64_t end = std::min(size_, offset + std::min(count, size_ - offset));
  base::Bytes out(static_cast<std::size_t>(end - offset), 0);
  if (offset < held_) {
    const auto from_held = std::min(end, held_) - offset;
    copy_out(offset, out.data(), static_cast<std::size_t>(from_held));
  }
  return out;
}

base::Bytes PendingContent::whole() const {
  base::Bytes out;
  out.reserve(static_cast<std::size_t>(size_));
  for (std::uint64_t at = 0; at < held_; at += kPiece) {
    const auto* p = pieces_[static_cast<std::size_t>(at / kPiece)].get();
    out.insert(out.end(), p,
               p + static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, held_ - at)));
  }
  out.resize(static_cast<std::size_t>(size_), 0);
  return out;
}

}  // namespace drive
