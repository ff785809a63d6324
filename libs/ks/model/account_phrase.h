#pragma once
// The account key written as 24 words of the BIP-39 English list, and read back.
//
// The 24 words carry 260 bits: the 256 key bits, then the top 4 bits of SHA-256(key). Words 1-23
// carry 11 bits each and word 24 the last 7 (so its index is below 128). This is BIP-39's word
// list but not its layout: a BIP-39 phrase made elsewhere does not decode to its key here.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "ks/model/account.h"
#include "ks/model/errors.h"
#include "ks/model/secret_key.h"

namespace ks::model {

inline constexpr std::size_t kPhraseWords = 24;

using AccountPhrase = std::array<std::string_view, kPhraseWords>;

// The words point into the static word list.
Result<AccountPhrase> account_key_to_phrase(const Account& account);

// KeyPhraseInvalid for the first word not in the list (exact, case-sensitive), a checksum that
// does not match, or bits that are no valid secret key. A count other than 24 words is
// Unexpected: splitting a typed phrase into words is the caller's business.
Result<SecretKey> account_key_from_phrase(std::span<const std::string> words);
Result<SecretKey> account_key_from_phrase(std::span<const std::string_view> words);

}  // namespace ks::model
