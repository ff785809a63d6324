#pragma once
// Tests' side of the API: signed envelopes for a route, sent straight into an Api (no sockets),
// and the route's reply read back. Not part of the server's work; kept beside it because the
// server's own tests and the end-to-end tests share it.
#include <cstdint>
#include <string>
#include <string_view>

#include "api.h"
#include "ks/api/wire.h"
#include "ks/model/account.h"
#include "ks/model/meta_builders.h"
#include "ks/model/signed.h"

namespace server {

inline constexpr std::string_view kTestClientVersion = "26.12.2";

template <class Route>
HttpRequest make_api_request(const ks::model::SecretKey& key, typename Route::Request request,
                             ks::api::WireFormat format = ks::api::WireFormat::Bincode,
                             std::int64_t timestamp = ks::model::get_time()) {
  auto signed_request =
      ks::model::sign(key, key.public_key(), std::move(request), [&] { return timestamp; });
  ks::api::SignedRequestEnvelope<typename Route::Request> envelope{
      std::move(*signed_request), std::string(kTestClientVersion)};
  auto body = ks::api::encode_envelope(format, envelope);
  HttpRequest http;
  http.method = std::string(enum_names(Route::kMethod)[static_cast<std::size_t>(Route::kMethod)]);
  http.target = std::string(Route::kPath);
  http.headers["accept-version"] = std::string(kTestClientVersion);
  http.headers["x-kestrelle-wire-format"] = std::string(ks::api::wire_format_header(format));
  http.headers["x-kestrelle-os"] = "linux";
  http.headers["x-kestrelle-client"] = "cli";
  http.body.assign(reinterpret_cast<const char*>(body.data()), body.size());
  return http;
}

template <class Route>
ks::api::WireResult<ks::api::RouteReply<Route>> read_api_reply(
    const HttpResponse& response, ks::api::WireFormat format = ks::api::WireFormat::Bincode) {
  return ks::api::decode_route_reply<Route>(format, base::as_bytes(std::string_view(response.body)));
}

// One call: request, handling, reply.
template <class Route>
ks::api::WireResult<ks::api::RouteReply<Route>> call(
    Api& api, const ks::model::SecretKey& key, typename Route::Request request,
    ks::api::WireFormat format = ks::api::WireFormat::Bincode) {
  return read_api_reply<Route>(api.handle(make_api_request<Route>(key, std::move(request), format)),
                               format);
}

}  // namespace server
