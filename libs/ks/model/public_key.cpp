#include "ks/model/public_key.h"

#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "ks/model/secp_context.h"

namespace ks::model {

namespace {

// The uncompressed points this thread found on the curve lately. A database or a reply holds
// the same few keys (the account's, its sharers') in every record, and checking a point costs
// far more than comparing 65 bytes; an uncompressed point that parses serialises back to the
// same bytes, so a match is the answer itself.
struct RecentPoints {
  static constexpr std::size_t kSlots = 8;
  std::array<std::array<std::uint8_t, PublicKey::kSize>, kSlots> points{};
  std::size_t filled = 0;
  std::size_t next = 0;

  bool contains(base::ByteView bytes) const {
    for (std::size_t i = 0; i < filled; ++i)
      if (std::equal(bytes.begin(), bytes.end(), points[i].begin())) return true;
    return false;
  }
  void add(const std::array<std::uint8_t, PublicKey::kSize>& point) {
    points[next] = point;
    next = (next + 1) % kSlots;
    if (filled < kSlots) ++filled;
  }
};

thread_local RecentPoints recent_points;

}  // namespace

std::optional<PublicKey> PublicKey::parse(base::ByteView bytes) {
  const bool uncompressed = bytes.size() == kSize && bytes[0] == 0x04;
  if (uncompressed && recent_points.contains(bytes)) {
    PublicKey out;
    std::copy(bytes.begin(), bytes.end(), out.bytes_.begin());
    return out;
  }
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
  if (uncompressed) recent_points.add(out.bytes_);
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
