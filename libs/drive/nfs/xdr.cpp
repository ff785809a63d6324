/*
 * Encodes values by appending big-endian words to one buffer and decodes them by moving a position
 * over a borrowed view. Larger items are built from the 32-bit calls, and every read passes
 * through XdrReader::take, which does the bounds check. Item order must match on both sides, since
 * nothing in the bytes names a type.
 */
#include "drive/nfs/xdr.h"

namespace drive::nfs {

void XdrWriter::put_u32(std::uint32_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 24));
  out_.push_back(static_cast<std::uint8_t>(v >> 16));
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void XdrWriter::put_u64(std::uint64_t v) {
  put_u32(static_cast<std::uint32_t>(v >> 32));
  put_u32(static_cast<std::uint32_t>(v));
}

void XdrWriter::put_fixed(base::ByteView data) {
  out_.insert(out_.end(), data.begin(), data.end());
  out_.insert(out_.end(), xdr_pad(data.size()), 0);
}

void XdrWriter::put_opaque(base::ByteView data) {
  put_u32(static_cast<std::uint32_t>(data.size()));
  put_fixed(data);
}

void XdrWriter::put_opaque_tail(base::ByteView data, std::shared_ptr<const void> keep) {
  put_u32(static_cast<std::uint32_t>(data.size()));
  tail_ = data;
  keep_ = std::move(keep);
}

base::Bytes XdrWriter::take() {
  if (keep_) {
    out_.insert(out_.end(), tail_.begin(), tail_.end());
    out_.insert(out_.end(), xdr_pad(tail_.size()), 0);
    // The bytes are copied before the keeper goes, since releasing it may free what tail_ views.
    // Emptying tail_ stops size() counting them again.
    tail_ = {};
    keep_.reset();
  }
  return std::move(out_);
}

void XdrWriter::patch_u32(std::size_t at, std::uint32_t v) {
  out_.at(at) = static_cast<std::uint8_t>(v >> 24);
  out_.at(at + 1) = static_cast<std::uint8_t>(v >> 16);
  out_.at(at + 2) = static_cast<std::uint8_t>(v >> 8);
  out_.at(at + 3) = static_cast<std::uint8_t>(v);
}

base::ByteView XdrReader::take(std::size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could for a huge
  // n.
  if (!ok_ || n > data_.size() - pos_) {
    ok_ = false;
    return {};
  }
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::uint32_t XdrReader::get_u32() {
  auto b = take(4);
  if (b.empty()) return 0;
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

std::uint64_t XdrReader::get_u64() {
  // A separate statement fixes the order: operands of | may be evaluated either way round, which
  // could swap the halves.
  const std::uint64_t hi = get_u32();
  return (hi << 32) | get_u32();
}

bool XdrReader::get_bool() {
  const auto v = get_u32();
  if (v > 1) ok_ = false;
  return ok_ && v == 1;
}

base::ByteView XdrReader::get_fixed(std::size_t n) {
  auto out = take(n);
  // The padding's contents carry nothing; senders zero it, and we do not insist.
  take(xdr_pad(n));
  // Data that fits but lacks its padding is withheld too: length 1 needs four bytes.
  return ok_ ? out : base::ByteView{};
}

base::ByteView XdrReader::get_opaque(std::size_t max) {
  const auto n = get_u32();
  if (!ok_ || n > max) {
    ok_ = false;
    return {};
  }
  return get_fixed(n);
}

}  // namespace drive::nfs
