/*
 * Derives a child account's secret key from the parent's key and an index, so the same inputs give
 * the same key again. derive_sub_account wraps derive_sub_account_key, which runs the shared loop
 * with a condition that accepts every digest.
 */
#include "ks/model/sub_account.h"

#include <openssl/crypto.h>

#include <array>
#include <optional>

#include "ks/model/digest.h"

namespace ks::model {
namespace {

// Built with shifts, so the bytes are the same on any host: 1 gives 00 00 00 01.
std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace

Result<SecretKey> detail::derive_sub_account_key_with(
    const SecretKey& parent_secret_key, std::uint32_t index,
    const std::function<bool(const Hmac&)>& acceptable, std::source_location loc) {
  auto idx = be32(index);
  // A digest is out of range with a chance below 2^-127, so the loop ends at once in practice;
  // the counter's 32 bits bound it all the same.
  for (std::uint64_t counter = 0; counter <= 0xffffffffu; ++counter) {
    // The cast loses nothing, as the loop stops at 0xffffffff; the counter is 64 bits wide so that
    // it can pass that value and end the loop instead of wrapping to 0.
    auto ctr = be32(static_cast<std::uint32_t>(counter));
    auto digest =
        hmac_sha256(parent_secret_key.view(), {base::as_bytes(kSubAccountLabel), idx, ctr});
    if (!digest)
      return std::unexpected(ks::detail::located_unexpected(loc, "HMAC refused its key"));
    std::optional<SecretKey> key;
    if (acceptable(*digest)) {
      if (auto k = SecretKey::parse(*digest)) key = *k;
    }
    // Wiped in rejected rounds as well as the accepted one, which is why the key is first copied
    // out and returned only afterwards.
    OPENSSL_cleanse(digest->data(), digest->size());
    if (key) return *key;
  }
  return std::unexpected(
      ks::detail::located_unexpected(loc, "no valid sub-account key for any counter"));
}

Result<SecretKey> derive_sub_account_key(const SecretKey& parent_secret_key, std::uint32_t index,
                                         std::source_location loc) {
  return detail::derive_sub_account_key_with(
      parent_secret_key, index, [](const Hmac&) { return true; }, loc);
}

Result<Account> derive_sub_account(const Account& parent, std::string username,
                                   std::uint32_t index) {
  auto key = derive_sub_account_key(parent.private_key, index);
  if (!key) return std::unexpected(std::move(key.error()));
  return Account{std::move(username), parent.api_url, std::move(*key)};
}

}  // namespace ks::model
