#pragma once
// What a reply body holds: the route's success data, or the server's error reply over the
// route's endpoint errors.
//
//   RouteReply<GetUsageRoute> r = ...;            // std::expected<GetUsageResponse, ...>
//   if (!r) return r.error().to_request_error();  // Endpoint(UserNotFound), InvalidAuth, ...
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "base/debug.h"
#include "ks/api/request_error.h"

namespace ks::api {

// Order is the wire index: append only.
enum class ServerErrorReplyTag : std::uint8_t {
  Endpoint,
  ClientUpdateRequired,
  InvalidAuth,
  ExpiredAuth,
  InternalError,
  BadRequest,
};
inline constexpr std::size_t kServerErrorReplyCount = 6;
inline constexpr std::array<std::string_view, kServerErrorReplyCount> kServerErrorReplyNames = {
    "Endpoint", "ClientUpdateRequired", "InvalidAuth", "ExpiredAuth", "InternalError", "BadRequest",
};

template <class E>
class ServerErrorReply {
 public:
  using Tag = ServerErrorReplyTag;
  using enum ServerErrorReplyTag;

  // For the five variants without data; Endpoint is made by endpoint().
  ServerErrorReply(Tag tag) : tag_(tag) {}  // NOLINT: implicit, like RequestError's
  static ServerErrorReply endpoint(E e) {
    ServerErrorReply r(Endpoint);
    r.endpoint_.emplace(std::move(e));
    return r;
  }

  Tag tag() const { return tag_; }
  // Endpoint's value; nullptr otherwise.
  const E* endpoint_error() const { return endpoint_ ? &*endpoint_ : nullptr; }

  // The request error of the same name; Endpoint keeps its value.
  RequestError<E> to_request_error() const {
    if (endpoint_) return RequestError<E>::endpoint(*endpoint_);
    return RequestError<E>(static_cast<RequestErrorTag>(tag_));
  }

  // Endpoint(UserNotFound), InvalidAuth.
  bool debug_fmt(base::Formatter& f) const {
    auto t = f.debug_tuple(kServerErrorReplyNames[static_cast<std::size_t>(tag_)]);
    if (endpoint_) t.field(*endpoint_);
    return t.finish();
  }

  bool operator==(const ServerErrorReply&) const = default;

 private:
  Tag tag_;
  std::optional<E> endpoint_;
};

// Ok: the success data R (std::monostate for a route without data); Err: the server's error.
template <class R, class E>
using ReplyResult = std::expected<R, ServerErrorReply<E>>;

template <class Route>
using RouteReply = ReplyResult<typename Route::Response, typename Route::Error>;

}  // namespace ks::api
