#pragma once
// The three server calls the account services make, behind one interface so that the services
// can be exercised without a server. Every call is signed with the account it is given and sent
// to that account's api_url: account creation passes the account being created, import the one
// being checked, never the keychain's.
//
//   const AccountApi& api = network_account_api();          // the real request procedure
//   auto reply = api.new_account(core, account, request);   // NewAccountResponse or RequestError
#include <expected>
#include <string>

#include "ks/api/endpoint_errors.h"
#include "ks/api/messages.h"
#include "ks/api/request_error.h"
#include "ks/model/account.h"
#include "ks/model/public_key.h"

namespace ks::core {
struct Ks;
}

namespace ks::service {

template <class T, class E>
using ApiResult = std::expected<T, api::RequestError<E>>;

class AccountApi {
 public:
  virtual ~AccountApi() = default;

  // "/new-account-v2"
  virtual ApiResult<api::NewAccountResponse, api::NewAccountError> new_account(
      const core::Ks& core, const model::Account& account,
      const api::NewAccountRequestV2& request) const = 0;
  // "/get-public-key": the key the server holds for `username`.
  virtual ApiResult<model::PublicKey, api::GetPublicKeyError> fetch_public_key(
      const core::Ks& core, const model::Account& account, const std::string& username) const = 0;
  // "/get-username": the name the server holds for `key`.
  virtual ApiResult<std::string, api::UserNotFoundError> fetch_username(
      const core::Ks& core, const model::Account& account, const model::PublicKey& key) const = 0;
};

// Through the core's request procedure and its HTTP client; one attempt per call.
const AccountApi& network_account_api();

}  // namespace ks::service
