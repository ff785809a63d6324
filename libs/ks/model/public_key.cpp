#include "ks/model/public_key.h"

#include <secp256k1.h>

#include <string_view>

#include "ks/model/secp_context.h"

namespace ks::model {

std::optional<PublicKey> PublicKey::parse(base::ByteView bytes) {
  std::array<std::uint8_t, kSize> buf{};
  base::ByteView input = bytes;
  if (bytes.size() == 64) {
    // Bare X and Y: the uncompressed form without its prefix byte.
    buf[0] = 0x04;
    std::copy(bytes.begin(), bytes.end(), buf.begin() + 1);
    input = buf;
  } else if (bytes.size() != 33 && bytes.size() != kSize) {
    return std::nullopt;
  }
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_parse(secp_context(), &point, input.data(), input.size())) {
    return std::nullopt;
  }
  PublicKey out;
  std::size_t len = kSize;
  secp256k1_ec_pubkey_serialize(secp_context(), out.bytes_.data(), &len, &point,
                                SECP256K1_EC_UNCOMPRESSED);
  return out;
}

ks::encoding::FixedResult<PublicKey> PublicKey::decode_fixed(ks::encoding::FixedReader& r) {
  auto b = r.read_bytes_view();
  if (!b) return std::unexpected(b.error());
  auto key = parse(*b);
  if (!key) return std::unexpected(ks::encoding::FixedCodecError::message("Invalid public key"));
  return *key;
}

base::codec::DecodeResult<PublicKey> PublicKey::decode_varint(base::codec::VarintReader& r) {
  auto b = r.read_byte_string();
  if (!b) return std::unexpected(b.error());
  auto key = parse(*b);
  if (!key) return std::unexpected(base::codec::VarintDecodeError::other("Invalid public key"));
  return *key;
}

bool PublicKey::debug_fmt(base::Formatter& f) const {
  return f.write("PublicKey(") && f.write(base::to_hex(bytes_)) && f.write(")");
}

}  // namespace ks::model

std::size_t std::hash<ks::model::PublicKey>::operator()(
    const ks::model::PublicKey& k) const noexcept {
  return std::hash<std::string_view>{}(base::as_text(k.view()));
}
