#pragma once
// A secp256k1 public key: an account's identity towards the server and other users.
//
// It is held, compared, hashed, signed over and sent as the 65-byte uncompressed point
// (0x04, X, Y big-endian). Readers accept the other standard encodings and turn them into this
// one, so two keys for the same point are always equal.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.h"
#include "base/codec/varint.h"
#include "base/debug.h"
#include "ks/encoding/fixed.h"

namespace ks::model {

class PublicKey {
 public:
  static constexpr std::size_t kSize = 65;

  // The all-zero value is no point; it exists so that readers can build a record before filling
  // it, and every curve operation refuses it.
  PublicKey() = default;

  // 33 bytes compressed (0x02/0x03), 65 bytes uncompressed (0x04) or hybrid (0x06/0x07, whose low
  // bit must match Y's parity), or 64 bytes of X and Y without a prefix. The point must lie on
  // the curve. Nothing for anything else.
  static std::optional<PublicKey> parse(base::ByteView bytes);

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  base::ByteView view() const { return bytes_; }

  bool operator==(const PublicKey&) const = default;
  auto operator<=>(const PublicKey&) const = default;

  // Wire, signature and document form: the length 65, then the point; any accepted encoding
  // reads, anything else is "Invalid public key".
  void encode_fixed(ks::encoding::FixedWriter& w) const { w.write_bytes(bytes_); }
  static ks::encoding::FixedResult<PublicKey> decode_fixed(ks::encoding::FixedReader& r);

  // Database form: a byte string of the 65-byte point; any accepted encoding reads.
  void encode_varint(base::codec::VarintWriter& w) const { w.write_byte_string(bytes_); }
  static base::codec::DecodeResult<PublicKey> decode_varint(base::codec::VarintReader& r);

  // PublicKey(04…), the uncompressed point in lower-case hex.
  bool debug_fmt(base::Formatter& f) const;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace ks::model

template <>
struct std::hash<ks::model::PublicKey> {
  std::size_t operator()(const ks::model::PublicKey& k) const noexcept;
};
