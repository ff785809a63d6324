/*
 * Writes and reads variable-width integers and the length-prefixed values built on them. The first
 * byte is either the value itself, up to 250, or a marker from 251 to 253 announcing 2, 4 or 8
 * little-endian bytes. The multi-byte integer reads share read_unsigned and differ in the type
 * their errors name and in whether the 8-byte form is allowed. A failed read leaves pos_ where it
 * was: simple reads advance last, and reads built on others restore the saved start.
 */
#include "base/codec/varint.h"

#include <cstring>
#include <string>

namespace base::codec {

// The count is the exclusive bound: index 5 of 3 variants ends in "expected variant index 0 <= i <
// 3".
std::string invalid_variant_index_message(std::uint64_t index, std::size_t count) {
  return "invalid value: integer `" + std::to_string(index) +
         "`, expected variant index 0 <= i < " + std::to_string(count);
}

void VarintWriter::write_varint_u64(std::uint64_t n) {
  auto put_le = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // Picks the narrowest form. 250 takes one byte, 251 already needs a marker and two bytes, and
  // 300 (0x012C) becomes 251, 0x2C, 0x01.
  if (n <= 250) {
    out_->push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out_->push_back(251);
    put_le(n, 2);
  } else if (n <= 0xFFFFFFFFull) {
    out_->push_back(252);
    put_le(n, 4);
  } else {
    out_->push_back(253);
    put_le(n, 8);
  }
}

DecodeResult<std::uint8_t> VarintReader::read_u8() {
  if (at_end()) return std::unexpected(VarintDecodeError::unexpected_end(1));
  return in_[pos_++];
}

DecodeResult<bool> VarintReader::read_bool() {
  if (at_end()) return std::unexpected(VarintDecodeError::unexpected_end(1));
  // Looked at before it is consumed, so an invalid value leaves the position on the offending
  // byte.
  const std::uint8_t b = in_[pos_];
  if (b > 1) return std::unexpected(VarintDecodeError{decode_error::InvalidBooleanValue{b}});
  ++pos_;
  return b == 1;
}

DecodeResult<bool> VarintReader::read_option_tag() {
  if (at_end()) return std::unexpected(VarintDecodeError::unexpected_end(1));
  const std::uint8_t b = in_[pos_];
  if (b > 1)
    return std::unexpected(
        VarintDecodeError{decode_error::UnexpectedVariant{"Option<T>", Range{0, 1}, b}});
  ++pos_;
  return b == 1;
}

// The expected type only feeds the error. With allow_wide false, marker 253 is refused whatever
// value follows it.
DecodeResult<std::uint64_t> VarintReader::read_unsigned(IntegerType expected, bool allow_wide) {
  if (at_end()) return std::unexpected(VarintDecodeError::unexpected_end(1));
  const std::uint8_t first = in_[pos_];
  if (first <= 250) {
    ++pos_;
    return first;
  }
  std::size_t width = 0;
  switch (first) {
    case 251:
      width = 2;
      break;
    case 252:
      width = 4;
      break;
    case 253:
      if (!allow_wide)
        return std::unexpected(VarintDecodeError::invalid_integer_type(expected, IntegerType::U64));
      width = 8;
      break;
    // 254 and 255 are refused even when allow_wide is true, and before checking whether more bytes
    // follow.
    case 254:
      return std::unexpected(VarintDecodeError::invalid_integer_type(expected, IntegerType::U128));
    default:
      return std::unexpected(
          VarintDecodeError::invalid_integer_type(expected, IntegerType::Reserved));
  }
  // The marker is not consumed yet, hence width + 1. With marker 252 and two bytes after it, 5 are
  // needed and 3 remain, so 2 are reported missing.
  if (remaining() < width + 1)
    return std::unexpected(VarintDecodeError::unexpected_end(width + 1 - remaining()));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i)
    v |= static_cast<std::uint64_t>(in_[pos_ + 1 + i]) << (8 * i);
  pos_ += width + 1;
  return v;
}

DecodeResult<std::uint32_t> VarintReader::read_varint_u32() {
  auto v = read_unsigned(IntegerType::U32, false);
  if (!v) return std::unexpected(std::move(v.error()));
  // The cast loses nothing, because without the 8-byte form a value has at most four bytes.
  return static_cast<std::uint32_t>(*v);
}

DecodeResult<std::uint64_t> VarintReader::read_varint_u64() {
  return read_unsigned(IntegerType::U64, true);
}

DecodeResult<std::uint64_t> VarintReader::read_varint_count() {
  return read_unsigned(IntegerType::Usize, true);
}

DecodeResult<std::int64_t> VarintReader::read_varint_i64() {
  auto z = read_unsigned(IntegerType::U64, true);
  if (!z) return std::unexpected(std::move(z.error()));
  // Undoes the zigzag mapping: 0, 1, 2, 3 become 0, -1, 1, -2.
  return unzigzag(*z);
}

DecodeResult<ByteView> VarintReader::read_raw(std::size_t n) {
  if (remaining() < n) return std::unexpected(VarintDecodeError::unexpected_end(n - remaining()));
  auto out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

DecodeResult<ByteView> VarintReader::read_byte_string() {
  const std::size_t start = pos_;
  auto len = read_varint_u64();
  if (!len) return std::unexpected(std::move(len.error()));
  // Compared in 64 bits before any narrowing; past this check the length is at most remaining(),
  // so the casts to size_t below cannot cut it.
  if (remaining() < *len) {
    // Computed before the rewind, because remaining() depends on pos_.
    const std::uint64_t missing = *len - remaining();
    pos_ = start;
    return std::unexpected(VarintDecodeError::unexpected_end(missing));
  }
  auto out = in_.subspan(pos_, static_cast<std::size_t>(*len));
  pos_ += static_cast<std::size_t>(*len);
  return out;
}

DecodeResult<std::string> VarintReader::read_text() {
  const std::size_t start = pos_;
  auto b = read_byte_string();
  if (!b) return std::unexpected(std::move(b.error()));
  // The length and the bytes are already consumed here, so a bad text has to go back to before its
  // length.
  if (auto bad = utf8_check(*b)) {
    pos_ = start;
    return std::unexpected(VarintDecodeError{decode_error::Utf8{*bad}});
  }
  return std::string(as_text(*b));
}

DecodeResult<Uuid> VarintReader::read_uuid() {
  const std::size_t start = pos_;
  auto b = read_byte_string();
  if (!b) return std::unexpected(std::move(b.error()));
  // The copy below writes as many bytes as the view holds, so the length must be checked first.
  if (b->size() != 16) {
    pos_ = start;
    return std::unexpected(
        VarintDecodeError::other("UUID parsing failed: invalid length: expected 16 bytes, found " +
                                 std::to_string(b->size())));
  }
  Uuid u;
  std::copy(b->begin(), b->end(), u.bytes.begin());
  return u;
}

}  // namespace base::codec
