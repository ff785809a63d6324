#pragma once
// A secp256k1 secret key: 32 bytes, a big-endian scalar that is non-zero and below the group
// order. Every value of this type is such a scalar except the default, which is zero and is
// refused by every curve operation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/bytes.h"
#include "base/codec/varint.h"
#include "base/debug.h"
#include "ks/encoding/fixed.h"
#include "ks/model/public_key.h"

namespace ks::model {

// Why bytes are not a secret key; the texts are those the curve library is known by, and they
// reach users inside decoding failures.
enum class SecretKeyError : std::uint8_t { InvalidInputLength, InvalidSecretKey };
std::string_view secret_key_error_text(SecretKeyError e);  // "Invalid input length", ...
std::string_view secret_key_error_name(SecretKeyError e);  // "InvalidInputLength", ...

class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  SecretKey() = default;
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  // The key bytes do not linger in freed memory.
  ~SecretKey();

  static std::expected<SecretKey, SecretKeyError> parse(base::ByteView bytes);
  // A fresh key from the kernel's random generator (32 bytes a draw, drawn again in the
  // practically impossible case that they are not a valid scalar).
  static SecretKey generate();

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  base::ByteView view() const { return bytes_; }

  // The point this scalar times G.
  PublicKey public_key() const;

  bool operator==(const SecretKey&) const = default;

  // Account string form: the length 32, then the bytes (read as single bytes).
  void encode_fixed(ks::encoding::FixedWriter& w) const { w.write_bytes(bytes_); }
  static ks::encoding::FixedResult<SecretKey> decode_fixed(ks::encoding::FixedReader& r);

  // Database form: a sequence of single bytes (count 32, then the bytes).
  void encode_varint(base::codec::VarintWriter& w) const {
    w.write_varint_u64(kSize);
    w.write_raw(bytes_);
  }
  static base::codec::DecodeResult<SecretKey> decode_varint(base::codec::VarintReader& r);

  // Never the key itself: diagnostic forms go to logs and to the server.
  bool debug_fmt(base::Formatter& f) const { return f.write("SecretKey(..)"); }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace ks::model
