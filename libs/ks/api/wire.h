#pragma once
// Request and reply bodies in the two wire formats, for both ends of a call.
//
// Client:
//   base::Bytes body = encode_envelope(WireFormat::Bincode, envelope);
//   WireResult<RouteReply<GetUsageRoute>> r = decode_route_reply<GetUsageRoute>(fmt, reply_body);
//   if (!r) ... r.error().message ...          // "deserialize: " is the pipeline's to add
// Server (the local test server, tests):
//   WireResult<SignedRequestEnvelope<EmptyRequest>> e = decode_envelope<EmptyRequest>(fmt, body);
//   base::Bytes reply = encode_reply(fmt, RouteReply<GetUsageRoute>(GetUsageResponse{...}));
//
// Binary bodies: a reply is read as far as its value goes and what follows is not looked at; a
// request envelope likewise. JSON bodies: exactly one value, whitespace around it only.
// Writing cannot fail in either format.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/debug.h"
#include "ks/api/fixed_envelope.h"
#include "ks/api/json.h"
#include "ks/api/messages.h"
#include "ks/api/messages_reply.h"
#include "ks/api/messages_routes.h"
#include "ks/api/reply_errors_fixed.h"
#include "ks/api/reply_fixed.h"
#include "ks/encoding/fixed.h"

namespace ks::api {

// The format of a call's bodies, chosen once per request: it picks the request's writer, the
// X-Kestrelle-Wire-Format header and the reply's reader.
enum class WireFormat : std::uint8_t { Json = 0, Bincode = 1 };
constexpr auto enum_names(WireFormat) { return std::array<std::string_view, 2>{"Json", "Bincode"}; }

// The header value: "json" or "bincode".
constexpr std::string_view wire_format_header(WireFormat f) {
  return f == WireFormat::Json ? "json" : "bincode";
}

// A body that could not be read: the reader's message (for JSON with its place, " at line 1
// column 7").
struct WireError {
  std::string message;

  bool debug_fmt(base::Formatter& f) const {
    return f.debug_struct("WireError").field("message", message).finish();
  }
  bool operator==(const WireError&) const = default;
};

template <class T>
using WireResult = std::expected<T, WireError>;

namespace wire_detail {

template <class T>
WireResult<T> from_json_result(encoding::JsonResult<T> r) {
  if (!r) return std::unexpected(WireError{r.error().text()});
  return std::move(*r);
}

inline base::Bytes text_bytes(std::string s) {
  return base::Bytes(reinterpret_cast<const std::uint8_t*>(s.data()),
                     reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
}

}  // namespace wire_detail

// ---- request envelopes ----

// The request body. In the binary format the body is sized exactly before it is written.
template <class T>
base::Bytes encode_envelope(WireFormat f, const SignedRequestEnvelope<T>& envelope) {
  if (f == WireFormat::Bincode) return encoding::encode_envelope_fixed(envelope);
  return wire_detail::text_bytes(encoding::to_json(envelope));
}

// The server's reading of a request body.
template <class T>
WireResult<SignedRequestEnvelope<T>> decode_envelope(WireFormat f, base::ByteView body) {
  if (f == WireFormat::Bincode) {
    auto r = encoding::decode_fixed<SignedRequestEnvelope<T>>(body);
    if (!r) return std::unexpected(WireError{r.error().text()});
    return std::move(*r);
  }
  return wire_detail::from_json_result(encoding::from_json<SignedRequestEnvelope<T>>(body));
}

// ---- replies ----

// A reply body: Ok with the success data R (std::monostate for none) or Err with the server's
// error reply over the endpoint errors E.
template <class R, class E>
WireResult<ReplyResult<R, E>> decode_reply(WireFormat f, base::ByteView body) {
  if (f == WireFormat::Bincode) {
    auto r = encoding::decode_reply_fixed<R, E>(body);
    if (!r) return std::unexpected(WireError{r.error().text()});
    return std::move(*r);
  }
  return wire_detail::from_json_result(encoding::from_json<ReplyResult<R, E>>(body));
}

template <class Route>
WireResult<RouteReply<Route>> decode_route_reply(WireFormat f, base::ByteView body) {
  return decode_reply<typename Route::Response, typename Route::Error>(f, body);
}

// The server's side of the framing.
template <class R, class E>
base::Bytes encode_reply(WireFormat f, const ReplyResult<R, E>& reply) {
  if (f == WireFormat::Bincode) return encoding::encode_reply_fixed(reply);
  return wire_detail::text_bytes(encoding::to_json(reply));
}

// ---- every route's codecs, compiled once ----
//
// The bodies of the 17 routes are instantiated in wire_instances.cpp; every other file links
// against those, which keeps the heavy record codecs out of each caller's compile.

#define KS_WIRE_ENVELOPE_EXTERN(REQ)                                                             \
  extern template base::Bytes encode_envelope<REQ>(WireFormat, const SignedRequestEnvelope<REQ>&); \
  extern template WireResult<SignedRequestEnvelope<REQ>> decode_envelope<REQ>(WireFormat,         \
                                                                              base::ByteView);
#define KS_WIRE_REPLY_EXTERN(ROUTE)                                                              \
  extern template WireResult<ReplyResult<ROUTE::Response, ROUTE::Error>>                         \
  decode_reply<ROUTE::Response, ROUTE::Error>(WireFormat, base::ByteView);                       \
  extern template base::Bytes encode_reply<ROUTE::Response, ROUTE::Error>(                       \
      WireFormat, const ReplyResult<ROUTE::Response, ROUTE::Error>&);

// The distinct request types of the routes (several routes share one).
#define KS_WIRE_FOR_EACH_REQUEST(X)                                                             \
  X(GetDocumentRequest) X(EmptyRequest) X(GetUsernameRequest) X(GetPublicKeyRequest)           \
  X(GetUpdatesRequestV2) X(UpsertRequestV2) X(ChangeDocRequestV2) X(NewAccountRequestV2)       \
  X(NewSubAccountRequest) X(UpsertDebugInfoRequest)
#define KS_WIRE_FOR_EACH_ROUTE(X)                                                               \
  X(GetDocumentRoute) X(GetUsageRoute) X(GetFileIdsRoute) X(GetUsernameRoute)                  \
  X(GetPublicKeyRoute) X(GetUpdatesRoute) X(UpsertRoute) X(ChangeDocRoute) X(NewAccountRoute)  \
  X(NewSubAccountRoute) X(ListSubAccountsRoute) X(DeleteSubAccountRoute)                       \
  X(UpsertDebugInfoRoute) X(StripeCheckoutRoute) X(StripeBillingPortalRoute)                   \
  X(CancelSubscriptionRoute) X(GetSubscriptionInfoRoute)

KS_WIRE_FOR_EACH_REQUEST(KS_WIRE_ENVELOPE_EXTERN)
KS_WIRE_FOR_EACH_ROUTE(KS_WIRE_REPLY_EXTERN)

}  // namespace ks::api
