#include "ks/model/account_phrase.h"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <unordered_map>

#include "ks/model/bip39_words.h"
#include "ks/model/digest.h"

namespace ks::model {
namespace {

constexpr std::string_view kLogTarget = "vo_ra::model::account";
constexpr std::size_t kBitsPerWord = 11;
constexpr std::size_t kKeyBits = SecretKey::kSize * 8;  // 256
constexpr std::size_t kChecksumBits = 4;
constexpr std::size_t kPhraseBits = kPhraseWords * kBitsPerWord;  // 264
// The 24th word carries 11 bits of which the top 4 are padding; they are dropped unread.
constexpr std::size_t kPaddingStart = (kPhraseWords - 1) * kBitsPerWord;  // 253

bool bit(const std::uint8_t* bytes, std::size_t i) {
  return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

Result<SecretKey> from_phrase(std::span<const std::string_view> words) {
  // 1. Every word's position, in phrase order; the first unknown word ends the lookup.
  std::vector<std::uint16_t> indexes;
  indexes.reserve(kPhraseWords);
  for (const auto& w : words) {
    auto i = bip39_index(w);
    if (!i) return ks::fail(KsErrKind::KeyPhraseInvalid);
    indexes.push_back(static_cast<std::uint16_t>(*i));
  }
  if (indexes.size() * kBitsPerWord != kPhraseBits) {
    return ks::fail(KsErrKind::unexpected(
        "the number of bits after translating the phrase does not equal the expected amount "
        "(264)"));
  }
  // 2-4. The 264 bits without the padding: 256 key bits then 4 checksum bits.
  std::array<bool, kKeyBits + kChecksumBits> bits{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kPhraseBits; ++i) {
    bool b = (indexes[i / kBitsPerWord] >> (kBitsPerWord - 1 - i % kBitsPerWord)) & 1;
    if (i >= kPaddingStart && i < kPaddingStart + kChecksumBits) continue;
    bits[n++] = b;
  }
  // 5. Key bytes, most significant bit first.
  std::array<std::uint8_t, SecretKey::kSize> key{};
  for (std::size_t i = 0; i < kKeyBits; ++i) {
    key[i / 8] = static_cast<std::uint8_t>(key[i / 8] | (bits[i] << (7 - i % 8)));
  }
  // 6. The checksum is the top 4 bits of SHA-256 over the key bytes.
  Sha256 digest = sha256(key);
  bool checksum_ok = true;
  for (std::size_t i = 0; i < kChecksumBits; ++i) {
    checksum_ok = checksum_ok && bits[kKeyBits + i] == bit(digest.data(), i);
  }
  if (!checksum_ok) {
    OPENSSL_cleanse(key.data(), key.size());
    return ks::fail(KsErrKind::KeyPhraseInvalid);
  }
  // 7. The bits must also be a valid scalar.
  auto secret = SecretKey::parse(key);
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(bits.data(), bits.size());
  if (!secret) {
    spdlog::error("[{}] unexpected secretkey parse error: {}", kLogTarget,
                  secret_key_error_name(secret.error()));
    return ks::fail(KsErrKind::KeyPhraseInvalid);
  }
  return *secret;
}

}  // namespace

std::optional<std::size_t> bip39_index(std::string_view word) {
  static const std::unordered_map<std::string_view, std::size_t> kIndex = [] {
    std::unordered_map<std::string_view, std::size_t> m;
    const auto& words = bip39_english();
    for (std::size_t i = 0; i < words.size(); ++i) m.emplace(words[i], i);
    return m;
  }();
  auto it = kIndex.find(word);
  if (it == kIndex.end()) return std::nullopt;
  return it->second;
}

Result<AccountPhrase> account_key_to_phrase(const Account& account) {
  const auto& key = account.private_key.bytes();
  Sha256 digest = sha256(key);
  // 256 key bits, then the top 4 bits of the digest: 260 bits in groups of 11 (the last of 7).
  auto bit_at = [&](std::size_t i) {
    return i < kKeyBits ? bit(key.data(), i) : bit(digest.data(), i - kKeyBits);
  };
  constexpr std::size_t kTotal = kKeyBits + kChecksumBits;
  AccountPhrase out{};
  const auto& words = bip39_english();
  for (std::size_t w = 0; w < kPhraseWords; ++w) {
    std::size_t begin = w * kBitsPerWord;
    std::size_t end = std::min(begin + kBitsPerWord, kTotal);
    std::size_t index = 0;
    for (std::size_t i = begin; i < end; ++i) index = (index << 1) | (bit_at(i) ? 1u : 0u);
    if (index >= words.size()) {
      return ks::fail(
          KsErrKind::unexpected("could not parse appropriate private key bits into u16"));
    }
    out[w] = words[index];
  }
  return out;
}

Result<SecretKey> account_key_from_phrase(std::span<const std::string> words) {
  std::vector<std::string_view> views(words.begin(), words.end());
  return from_phrase(views);
}

Result<SecretKey> account_key_from_phrase(std::span<const std::string_view> words) {
  return from_phrase(words);
}

}  // namespace ks::model
