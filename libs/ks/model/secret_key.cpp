#include "ks/model/secret_key.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "ks/model/secp_context.h"
#include "os/random.h"

namespace ks::model {

std::string_view secret_key_error_text(SecretKeyError e) {
  return e == SecretKeyError::InvalidInputLength ? "Invalid input length" : "Invalid secret key";
}

std::string_view secret_key_error_name(SecretKeyError e) {
  return e == SecretKeyError::InvalidInputLength ? "InvalidInputLength" : "InvalidSecretKey";
}

SecretKey::~SecretKey() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

std::expected<SecretKey, SecretKeyError> SecretKey::parse(base::ByteView bytes) {
  if (bytes.size() != kSize) return std::unexpected(SecretKeyError::InvalidInputLength);
  if (!secp256k1_ec_seckey_verify(secp_context(), bytes.data())) {
    return std::unexpected(SecretKeyError::InvalidSecretKey);
  }
  SecretKey out;
  std::copy(bytes.begin(), bytes.end(), out.bytes_.begin());
  return out;
}

SecretKey SecretKey::generate() {
  // A random 256-bit number is out of range with a chance below 2^-127; the bound only keeps a
  // broken generator from spinning forever.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::array<std::uint8_t, kSize> draw{};
    os::secure_random(draw);
    auto key = parse(draw);
    OPENSSL_cleanse(draw.data(), draw.size());
    if (key) return *key;
  }
  std::abort();
}

ks::encoding::FixedResult<SecretKey> SecretKey::decode_fixed(ks::encoding::FixedReader& r) {
  auto bytes = r.read_byte_seq();
  if (!bytes) return std::unexpected(bytes.error());
  auto key = parse(*bytes);
  OPENSSL_cleanse(bytes->data(), bytes->size());
  if (!key) {
    return std::unexpected(
        ks::encoding::FixedCodecError::message(std::string(secret_key_error_text(key.error()))));
  }
  return *key;
}

base::codec::DecodeResult<SecretKey> SecretKey::decode_varint(base::codec::VarintReader& r) {
  auto count = r.read_varint_count();
  if (!count) return std::unexpected(count.error());
  // The elements are read before the length is judged, as for any sequence; only the first 32
  // are kept, so a large count reserves nothing.
  std::array<std::uint8_t, kSize> buf{};
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto b = r.read_u8();
    if (!b) {
      OPENSSL_cleanse(buf.data(), buf.size());
      return std::unexpected(b.error());
    }
    if (i < kSize) buf[i] = *b;
  }
  if (*count != kSize) {
    return std::unexpected(base::codec::VarintDecodeError::other(
        std::string(secret_key_error_text(SecretKeyError::InvalidInputLength))));
  }
  auto key = parse(buf);
  OPENSSL_cleanse(buf.data(), buf.size());
  if (!key) {
    return std::unexpected(
        base::codec::VarintDecodeError::other(std::string(secret_key_error_text(key.error()))));
  }
  return *key;
}

namespace {

// The point of the key a thread derived last, by the SHA-256 of the key's bytes (no copy of
// the key is kept): every request an account signs names its public key, and each time it was
// derived afresh, a multiplication on the curve about as dear as the signature itself.
struct LastDerived {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> of{};
  std::optional<PublicKey> key;
};

PublicKey derived_public_key(const std::uint8_t* secret) {
  secp256k1_pubkey point;
  std::array<std::uint8_t, PublicKey::kSize> out{};
  if (secp256k1_ec_pubkey_create(secp_context(), &point, secret)) {
    std::size_t len = out.size();
    secp256k1_ec_pubkey_serialize(secp_context(), out.data(), &len, &point,
                                  SECP256K1_EC_UNCOMPRESSED);
  }
  // A zero (default) key has no point; the all-zero result is refused by every later use.
  auto key = PublicKey::parse(out);
  return key ? *key : PublicKey{};
}

}  // namespace

PublicKey SecretKey::public_key() const {
  thread_local LastDerived last;
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> of{};
  ::SHA256(bytes_.data(), bytes_.size(), of.data());
  if (last.key && last.of == of) return *last.key;
  PublicKey derived = derived_public_key(bytes_.data());
  last.of = of;
  last.key = derived;
  return derived;
}

}  // namespace ks::model
