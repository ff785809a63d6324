/*
 * Forwards the account services' server calls to the request functions in ks::net, passing along
 * the core's HTTP client and the account it is given. Errors go back unchanged, and the two
 * lookups hand out the bare key or name instead of the reply around it.
 */
#include "ks/service/account_api.h"

#include "ks/core/ks.h"
#include "ks/net/endpoints.h"

namespace ks::service {
namespace {

class NetworkAccountApi final : public AccountApi {
 public:
  ApiResult<api::NewAccountResponse, api::NewAccountError> new_account(
      const core::Ks& core, const model::Account& account,
      const api::NewAccountRequestV2& request) const override {
    return net::send_new_account(core.client, account, request.username, request.public_key,
                                 request.root_folder);
  }

  ApiResult<model::PublicKey, api::GetPublicKeyError> fetch_public_key(
      const core::Ks& core, const model::Account& account,
      const std::string& username) const override {
    auto r = net::fetch_public_key(core.client, account, username);
    if (!r) return std::unexpected(std::move(r.error()));
    return r->key;
  }

  ApiResult<std::string, api::UserNotFoundError> fetch_username(
      const core::Ks& core, const model::Account& account,
      const model::PublicKey& key) const override {
    auto r = net::fetch_username(core.client, account, key);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->username);
  }
};

}  // namespace

const AccountApi& network_account_api() {
  // Built on first use, once even when threads race; it holds no data, so callers can share it.
  static const NetworkAccountApi api;
  return api;
}

}  // namespace ks::service
