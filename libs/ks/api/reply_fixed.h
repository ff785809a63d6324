#pragma once
// Reply bodies in the binary wire format: a 4-byte index, 0 with the route's success data or 1
// with the server's error reply (its own 4-byte index, then for Endpoint the endpoint error).
// Bytes after a complete reply are not looked at.
//
//   FixedResult<api::RouteReply<api::GetUsageRoute>> r =
//   decode_reply_fixed<api::GetUsageRoute>(body);
#include <type_traits>
#include <utility>

#include "base/bytes.h"
#include "ks/api/messages_reply.h"
#include "ks/api/reply_errors_fixed.h"
#include "ks/encoding/fixed.h"

namespace ks::api {

template <class E>
void fixed_encode(encoding::FixedWriter& w, const ServerErrorReply<E>& reply) {
  w.write_variant(static_cast<std::size_t>(reply.tag()));
  if (const E* e = reply.endpoint_error()) w.write(*e);
}

template <class E>
encoding::FixedResult<ServerErrorReply<E>> fixed_decode(encoding::FixedReader& r,
                                                        std::type_identity<ServerErrorReply<E>>) {
  auto index = r.read_variant(kServerErrorReplyCount);
  if (!index) return std::unexpected(index.error());
  const auto tag = static_cast<ServerErrorReplyTag>(*index);
  if (tag != ServerErrorReplyTag::Endpoint) return ServerErrorReply<E>(tag);
  auto e = r.read<E>();
  if (!e) return std::unexpected(e.error());
  return ServerErrorReply<E>::endpoint(std::move(*e));
}

}  // namespace ks::api

namespace ks::encoding {

template <class R, class E>
FixedResult<api::ReplyResult<R, E>> decode_reply_fixed(base::ByteView body) {
  FixedReader r(body);
  auto index = r.read_u32();
  if (!index) return std::unexpected(index.error());
  if (*index == 0) {
    auto ok = r.read<R>();
    if (!ok) return std::unexpected(ok.error());
    return api::ReplyResult<R, E>(std::move(*ok));
  }
  if (*index == 1) {
    auto err = r.read<api::ServerErrorReply<E>>();
    if (!err) return std::unexpected(err.error());
    return api::ReplyResult<R, E>(std::unexpect, std::move(*err));
  }
  return std::unexpected(FixedCodecError::invalid_value(*index, "`Ok` or `Err`"));
}

template <class Route>
FixedResult<api::RouteReply<Route>> decode_reply_fixed(base::ByteView body) {
  return decode_reply_fixed<typename Route::Response, typename Route::Error>(body);
}

// The server's side of the same framing, for the local server and for tests.
template <class R, class E>
base::Bytes encode_reply_fixed(const api::ReplyResult<R, E>& reply) {
  base::Bytes out;
  FixedWriter w(out);
  if (reply) {
    w.reserve(4 + fixed_size(*reply));
    w.write_variant(0);
    w.write(*reply);
  } else {
    w.reserve(4 + fixed_size(reply.error()));
    w.write_variant(1);
    w.write(reply.error());
  }
  return out;
}

}  // namespace ks::encoding
