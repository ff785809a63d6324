#pragma once
// An account: a username, the server it lives on, and one secp256k1 secret key from which
// everything else follows (its public key, its signatures, the keys it shares, its
// sub-accounts' keys).
#include <string>
#include <string_view>
#include <tuple>

#include "base/reflect.h"
#include "ks/model/public_key.h"
#include "ks/model/secret_key.h"

namespace ks::model {

// The service's own server: where an account lives when neither the user nor the environment
// names another.
inline constexpr std::string_view kDefaultApiUrl = "https://api.kestrelle.net";

struct Account {
  std::string username;
  std::string api_url;  // routes are appended to it
  SecretKey private_key;

  static constexpr std::string_view kName = "Account";
  static constexpr auto fields() {
    return std::tuple{base::field("username", &Account::username),
                      base::field("api_url", &Account::api_url),
                      base::field("private_key", &Account::private_key)};
  }
  bool operator==(const Account&) const = default;
};

inline PublicKey account_public_key(const Account& account) {
  return account.private_key.public_key();
}

}  // namespace ks::model
