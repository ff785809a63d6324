#pragma once
// The one procedure behind every server call: sign the request with the account's key, wrap it
// with the client version, encode it, send it with the route's method to the account's server
// with the four client headers, and read the whole reply into the route's response or a
// RequestError. No retry, no cache, no state between calls; the HTTP status is not looked at,
// only the body decides.
//
//   RequestResult<api::GetUsageRoute> r = request<api::GetUsageRoute>(core.client, account, {});
//   if (!r) return std::unexpected(api::ks_err_from_api_error<api::Route::GetUsage>(r.error()));
//
// Callers use the per-route functions of endpoints.h rather than this directly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "ks/api/messages_reply.h"
#include "ks/api/messages_routes.h"
#include "ks/api/request_error.h"
#include "ks/api/wire.h"
#include "ks/core/ks.h"
#include "ks/diag/logging.h"
#include "ks/encoding/fixed.h"
#include "ks/model/account.h"
#include "ks/model/digest.h"
#include "ks/model/signed.h"
#include "ks/net/request_body.h"
#include "ks/net/transport.h"
#include "ks/net/wire_codec.h"

namespace ks::net {

inline constexpr std::string_view kNetworkTarget = "vo_ra::io::network";
// Bodies above this are logged, so that large transfers show; they are sent all the same.
inline constexpr std::size_t kLargeBodyBytes = 10485760;
// Replies whose head takes longer than this are logged.
inline constexpr std::chrono::seconds kSlowReply{1};

// The largest body the service takes in one request, and so the largest document it can hold.
inline constexpr std::uint64_t kMaxDocumentBytes = 512ull << 20;
// Room for what wraps a body in a reply.
inline constexpr std::uint64_t kReplyEnvelopeBytes = 1ull << 20;

// What the route's reply body may hold: a document body for "/get-document"; for the metadata
// and id lists, which grow with the account, as much; a few MiB for everything else.
template <class Route>
constexpr std::uint64_t reply_limit() {
  if constexpr (std::is_same_v<Route, api::GetDocumentRoute> ||
                std::is_same_v<Route, api::GetUpdatesRoute> ||
                std::is_same_v<Route, api::GetFileIdsRoute>) {
    return kMaxDocumentBytes + kReplyEnvelopeBytes;
  } else {
    return kDefaultReplyLimit;
  }
}

template <class Route>
using RequestResult =
    std::expected<typename Route::Response, api::RequestError<typename Route::Error>>;

// "cli", "ui", "unknown".
std::string_view client_type_header(core::ClientType type);
// The operating system the client is built for, lower case: "linux".
std::string_view os_header();
// Accept-Version, X-Kestrelle-Wire-Format, X-Kestrelle-OS, X-Kestrelle-Client, in that order.
std::vector<HttpHeader> client_headers(std::string_view version, api::WireFormat format,
                                       core::ClientType type);
// A duration as the log shows it: seconds with their fraction, trailing zeros dropped ("1.25s",
// "1.000000001s", "2s").
std::string duration_text(std::chrono::nanoseconds d);

// The line a command prints once on standard error when it talks to its server in plain http
// anywhere but this machine (loopback, where the local server runs, stays quiet); none for any
// other address.
std::optional<std::string> plain_http_warning(std::string_view api_url);
// Prints plain_http_warning's line on standard error, at most once in the process.
void warn_once_if_plain_http(std::string_view api_url);

namespace detail {

// The steps after encoding, the same for every route: warnings, the exchange itself.
// `abandoned` is set when the exchange ended because its caller gave it up (CancelScope): such
// a call is dropped, not failed, and leaves no warning or error in the log.
std::expected<HttpReply, TransportError> exchange(const core::NetworkClient& client,
                                                  api::HttpMethod m, std::string url,
                                                  std::string_view version, api::WireFormat format,
                                                  base::Bytes body, bool& abandoned,
                                                  std::uint64_t max_reply_bytes = kDefaultReplyLimit);
std::expected<HttpReply, TransportError> exchange(
    const core::NetworkClient& client, api::HttpMethod m, std::string url, std::string_view version,
    api::WireFormat format, RequestBody body, bool& abandoned,
    std::uint64_t max_reply_bytes = kDefaultReplyLimit);

// The reply of an exchange as the route's result, the same for every way a body was made.
template <class Route>
RequestResult<Route> read_reply(api::WireFormat format,
                                std::expected<HttpReply, TransportError> reply) {
  using Err = api::RequestError<typename Route::Error>;
  if (!reply) {
    if (reply.error().stage == TransportError::Stage::Send) {
      return std::unexpected(Err::send_failed(std::move(reply.error().message)));
    }
    return std::unexpected(Err::receive_failed(std::move(reply.error().message)));
  }
  auto decoded = decode_wire<Route>(format, reply->body);
  if (!decoded) return std::unexpected(Err::deserialize(decoded.error().text()));
  if (!*decoded) return std::unexpected(decoded->error().to_request_error());
  return std::move(**decoded);
}

// With `kept`, the message is handed back into it once encoded, for a caller that records what
// the server took from the records it sent.
template <class Route>
RequestResult<Route> request_steps(const core::NetworkClient& client, const model::Account& account,
                                   typename Route::Request message, api::WireFormat format,
                                   bool& abandoned, typename Route::Request* kept = nullptr) {
  using Err = api::RequestError<typename Route::Error>;
  const model::PublicKey public_key = model::account_public_key(account);
  auto signed_request =
      model::sign(account.private_key, public_key, std::move(message), client.clock_fn);
  if (!signed_request) return std::unexpected(Err::sign(std::move(signed_request.error())));
  std::string version(client.version_fn());
  // The request goes while it waits for its reply only as its encoded bytes: the records of an
  // upsert of a whole account are as large again decoded, and were held all that while.
  base::Bytes body;
  {
    api::SignedRequestEnvelope<typename Route::Request> envelope{std::move(*signed_request),
                                                                 version};
    auto encoded = encode_wire(format, envelope);
    if (kept) *kept = std::move(envelope.signed_request.timestamped_value.value);
    if (!encoded) return std::unexpected(Err::serialize(encoded.error().text()));
    body = std::move(*encoded);
  }

  warn_once_if_plain_http(account.api_url);
  return read_reply<Route>(
      format, exchange(client, Route::kMethod, account.api_url + std::string(Route::kPath), version,
                       format, std::move(body), abandoned, reply_limit<Route>()));
}

// The steps of request_written: what request_steps does after the value is encoded, written
// after the caller's bytes of it.
template <class Route>
RequestResult<Route> written_request_steps(const core::NetworkClient& client,
                                           const model::Account& account, base::Bytes& body,
                                           std::size_t value_end, bool& abandoned) {
  using Err = api::RequestError<typename Route::Error>;
  constexpr api::WireFormat format = api::WireFormat::Bincode;
  body.resize(value_end);
  const model::PublicKey public_key = model::account_public_key(account);
  encoding::FixedWriter w(body);
  // What is signed is the value, then its timestamp: the front of the body itself.
  w.write_i64(static_cast<std::int64_t>(client.clock_fn()));
  auto signature = model::sign_digest(account.private_key, model::sha256(body));
  if (!signature) return std::unexpected(Err::sign(std::move(signature.error())));
  std::string version(client.version_fn());
  w.write(*signature);
  w.write(public_key);
  w.write(version);
  warn_once_if_plain_http(account.api_url);
  // Not owned: `body` outlives the exchange, and its caller reads it again afterwards.
  std::shared_ptr<const base::Bytes> bytes(std::shared_ptr<const base::Bytes>(), &body);
  return read_reply<Route>(
      format,
      exchange(client, Route::kMethod, account.api_url + std::string(Route::kPath), version, format,
               request_body_over(std::move(bytes)), abandoned, reply_limit<Route>()));
}

// Runs `steps` (given where to say that the caller abandoned the request) in the request's span,
// whose one field is the route: the account, the request and the reply stay out of the log, which
// goes out with debug reports. A failure the caller did not abandon is logged.
template <class Route, class Steps>
RequestResult<Route> in_request_span(Steps&& steps) {
  diag::Span span;
  if (diag::log_enabled(diag::Level::Debug)) {
    span = diag::Span(diag::Level::Debug, kNetworkTarget, "request",
                      {diag::field("route", Route::kPath)});
  }
  auto entered = span.enter();
  bool abandoned = false;
  auto result = std::forward<Steps>(steps)(abandoned);
  if (!result && !abandoned) {
    KS_LOG(diag::Level::Error, kNetworkTarget, "", diag::field("error", result.error()));
  }
  return result;
}

}  // namespace detail

// Bincode is what the client speaks; the other format is there for tests and the local server.
// With `kept`, `message` is handed back into it once encoded (see request_steps).
template <class Route>
RequestResult<Route> request(const core::NetworkClient& client, const model::Account& account,
                             typename Route::Request message,
                             api::WireFormat format = api::WireFormat::Bincode,
                             typename Route::Request* kept = nullptr) {
  return net::detail::in_request_span<Route>([&](bool& abandoned) {
    return net::detail::request_steps<Route>(client, account, std::move(message), format,
                                             abandoned, kept);
  });
}

// As `request`, for a value its caller wrote itself in the binary format: the first
// `value_end` bytes of `body` are the encoded request value, and the timestamp, signature,
// public key and client version are written after them (anything after `value_end` is dropped
// first, so the same value may be sent again). The body is the bytes `request` sends for that
// value, and stays in `body` for the caller. For a value too large to hold twice: once as
// itself and once encoded.
template <class Route>
RequestResult<Route> request_written(const core::NetworkClient& client,
                                     const model::Account& account, base::Bytes& body,
                                     std::size_t value_end) {
  return net::detail::in_request_span<Route>([&](bool& abandoned) {
    return net::detail::written_request_steps<Route>(client, account, body, value_end, abandoned);
  });
}

}  // namespace ks::net
