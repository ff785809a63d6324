#pragma once
// The body codec of a call: the envelope into bytes in the chosen wire format, the reply bytes
// back into the route's result. The formats themselves are the API messages' (ks/api/wire.h);
// this layer fixes what a call reports when a body cannot be made or read.
//
//   auto body = encode_wire(api::WireFormat::Bincode, envelope);
//   auto reply = decode_wire<api::GetDocumentRoute>(api::WireFormat::Bincode, bytes);
//   if (!reply) ... reply.error().text() ...          // "deserialize: ..."
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/debug.h"
#include "ks/api/wire.h"

namespace ks::net {

struct WireError {
  enum class Kind : std::uint8_t { Serialize, Deserialize };
  Kind kind = Kind::Deserialize;
  std::string message;  // the encoder's or decoder's own text

  static WireError serialize(std::string m) { return {Kind::Serialize, std::move(m)}; }
  static WireError deserialize(std::string m) { return {Kind::Deserialize, std::move(m)}; }

  // "serialize: {message}" or "deserialize: {message}".
  std::string text() const {
    return (kind == Kind::Serialize ? "serialize: " : "deserialize: ") + message;
  }
  bool debug_fmt(base::Formatter& f) const {
    return f.debug_tuple(kind == Kind::Serialize ? "Serialize" : "Deserialize")
        .field(message)
        .finish();
  }
  bool operator==(const WireError&) const = default;
};

template <class T>
using WireResult = std::expected<T, WireError>;

// Writing an envelope cannot fail in either format; the result type leaves room for a writer
// that can.
template <class T>
WireResult<base::Bytes> encode_wire(api::WireFormat format,
                                    const api::SignedRequestEnvelope<T>& envelope) {
  return api::encode_envelope(format, envelope);
}

template <class Route>
WireResult<api::RouteReply<Route>> decode_wire(api::WireFormat format, base::ByteView bytes) {
  auto r = api::decode_route_reply<Route>(format, bytes);
  if (!r) return std::unexpected(WireError::deserialize(std::move(r.error().message)));
  return std::move(*r);
}

}  // namespace ks::net
