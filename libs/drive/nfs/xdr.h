#pragma once
// XDR, the big-endian, four-byte-aligned encoding of every ONC RPC message.
//
// The reader is sticky: the first read that does not fit marks it failed, every later read
// yields zeros, and the caller checks ok() once after decoding a whole structure. Variable-length
// items carry a bound chosen by the caller; a length over the bound or over what the input still
// holds fails before anything is allocated.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace drive::nfs {

// The padding after `n` bytes of opaque data or text.
constexpr std::size_t xdr_pad(std::size_t n) { return (4 - (n % 4)) % 4; }
// The encoded size of variable-length opaque data or text of `n` bytes: its length and padding.
constexpr std::size_t xdr_opaque_size(std::size_t n) { return 4 + n + xdr_pad(n); }

class XdrWriter {
 public:
  void put_u32(std::uint32_t v);
  void put_i32(std::int32_t v) { put_u32(static_cast<std::uint32_t>(v)); }
  void put_u64(std::uint64_t v);
  void put_bool(bool v) { put_u32(v ? 1 : 0); }
  // Fixed-length opaque data: the bytes and their padding, no length.
  void put_fixed(base::ByteView data);
  // Variable-length opaque data or text: the length, the bytes, the padding.
  void put_opaque(base::ByteView data);
  void put_string(std::string_view s) { put_opaque(base::as_bytes(s)); }

  // Variable-length opaque data as the last item, left where it is and kept alive by `keep`
  // until the message is sent: the length goes into the writer, the bytes and their padding
  // follow it on the wire (tail(), tail_padding()).
  void put_opaque_tail(base::ByteView data, std::shared_ptr<const void> keep);

  // Overwrites four bytes written earlier, for counts known only after their items.
  void patch_u32(std::size_t at, std::uint32_t v);

  // The whole message's size, a tail included.
  std::size_t size() const { return out_.size() + tail_.size() + xdr_pad(tail_.size()); }
  const base::Bytes& bytes() const { return out_; }
  // The whole message as one buffer: a tail is copied in.
  base::Bytes take();
  // The parts of the message: what was written, then the tail and its padding.
  base::Bytes take_head() { return std::move(out_); }
  base::ByteView tail() const { return tail_; }
  std::size_t tail_padding() const { return xdr_pad(tail_.size()); }
  std::shared_ptr<const void> tail_keeper() const { return keep_; }

 private:
  base::Bytes out_;
  base::ByteView tail_;
  std::shared_ptr<const void> keep_;
};

class XdrReader {
 public:
  explicit XdrReader(base::ByteView data) : data_(data) {}

  std::uint32_t get_u32();
  std::int32_t get_i32() { return static_cast<std::int32_t>(get_u32()); }
  std::uint64_t get_u64();
  // Only 0 and 1 are booleans; anything else fails the reader.
  bool get_bool();
  // `n` bytes of fixed-length opaque data and their padding.
  base::ByteView get_fixed(std::size_t n);
  // Variable-length opaque data of at most `max` bytes. The view points into the input.
  base::ByteView get_opaque(std::size_t max);
  std::string_view get_string(std::size_t max) { return base::as_text(get_opaque(max)); }

  // Marks the reader failed: for values that decode but are not allowed (an unknown union arm).
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  // Decoded to the last byte without a failure: what a complete argument list must satisfy.
  bool done() const { return ok_ && pos_ == data_.size(); }

 private:
  base::ByteView take(std::size_t n);

  base::ByteView data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace drive::nfs
