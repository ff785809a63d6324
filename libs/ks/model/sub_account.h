#pragma once
// Sub-account keys are derived from the parent's key and the index the server knows the
// sub-account by, so the parent never stores or backs them up.
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>

#include "ks/model/account.h"
#include "ks/model/digest.h"
#include "ks/model/errors.h"
#include "ks/model/secret_key.h"

namespace ks::model {

// Mixed into every derivation.
inline constexpr std::string_view kSubAccountLabel = "dozi-derive-label-07";

// HMAC-SHA256(parent key, label || index BE32 || counter BE32) for counter 0, 1, ... until the
// digest is a valid secret key (in practice the first).
Result<SecretKey> derive_sub_account_key(
    const SecretKey& parent_secret_key, std::uint32_t index,
    std::source_location loc = std::source_location::current());

namespace detail {
// The derivation with one more condition on a digest before it is tried as a key, so that the
// retry with the next counter, which real digests practically never need, can be exercised.
Result<SecretKey> derive_sub_account_key_with(const SecretKey& parent_secret_key,
                                              std::uint32_t index,
                                              const std::function<bool(const Hmac&)>& acceptable,
                                              std::source_location loc);
}  // namespace detail

// The parent's api_url, the given username, the derived key.
Result<Account> derive_sub_account(const Account& parent, std::string username,
                                   std::uint32_t index);

}  // namespace ks::model
