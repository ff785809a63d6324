#pragma once
// Every way a server request fails on the client's side, over the route's endpoint errors E.
//
//   RequestError<GetDocumentError>::endpoint(GetDocumentError::DocumentNotFound)
//   RequestError<E>::send_failed("connection refused")
//   if (e.tag() == RequestErrorTag::SendFailed) ... e.text() ...
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/debug.h"
#include "ks/api/endpoint_errors.h"
#include "ks/model/errors.h"

namespace ks::api {

// Order matters: the first six mirror the server's error reply one to one.
enum class RequestErrorTag : std::uint8_t {
  Endpoint,
  ClientUpdateRequired,
  InvalidAuth,
  ExpiredAuth,
  InternalError,
  BadRequest,
  Sign,
  Serialize,
  SendFailed,
  ReceiveFailed,
  Deserialize,
};

inline constexpr std::array<std::string_view, 11> kRequestErrorNames = {
    "Endpoint",      "ClientUpdateRequired", "InvalidAuth", "ExpiredAuth",
    "InternalError", "BadRequest",           "Sign",        "Serialize",
    "SendFailed",    "ReceiveFailed",        "Deserialize",
};

template <class E>
class RequestError {
 public:
  using Tag = RequestErrorTag;
  // The tags by name (`using enum` would do, but g++ 12 fails on it inside templates).
  static constexpr RequestErrorTag Endpoint = RequestErrorTag::Endpoint;
  static constexpr RequestErrorTag ClientUpdateRequired = RequestErrorTag::ClientUpdateRequired;
  static constexpr RequestErrorTag InvalidAuth = RequestErrorTag::InvalidAuth;
  static constexpr RequestErrorTag ExpiredAuth = RequestErrorTag::ExpiredAuth;
  static constexpr RequestErrorTag InternalError = RequestErrorTag::InternalError;
  static constexpr RequestErrorTag BadRequest = RequestErrorTag::BadRequest;
  static constexpr RequestErrorTag Sign = RequestErrorTag::Sign;
  static constexpr RequestErrorTag Serialize = RequestErrorTag::Serialize;
  static constexpr RequestErrorTag SendFailed = RequestErrorTag::SendFailed;
  static constexpr RequestErrorTag ReceiveFailed = RequestErrorTag::ReceiveFailed;
  static constexpr RequestErrorTag Deserialize = RequestErrorTag::Deserialize;

  // For the five variants without payload.
  RequestError(Tag tag)
      : tag_(tag) {}  // NOLINT: implicit so `return RequestErrorTag::BadRequest;` reads
  static RequestError endpoint(E e) {
    return RequestError(Endpoint, Payload(std::in_place_index<1>, std::move(e)));
  }
  static RequestError sign(KsErr e) {
    return RequestError(Sign, Payload(std::in_place_index<2>, std::move(e)));
  }
  static RequestError serialize(std::string t) { return with_text(Serialize, std::move(t)); }
  static RequestError send_failed(std::string t) { return with_text(SendFailed, std::move(t)); }
  static RequestError receive_failed(std::string t) {
    return with_text(ReceiveFailed, std::move(t));
  }
  static RequestError deserialize(std::string t) { return with_text(Deserialize, std::move(t)); }

  Tag tag() const { return tag_; }
  // Endpoint's value; nullptr otherwise.
  const E* endpoint_error() const { return std::get_if<1>(&payload_); }
  // Sign's error; nullptr otherwise.
  const KsErr* sign_error() const { return std::get_if<2>(&payload_); }
  KsErr* sign_error() { return std::get_if<2>(&payload_); }
  // The text of Serialize, SendFailed, ReceiveFailed and Deserialize; nullptr otherwise.
  const std::string* text() const { return std::get_if<3>(&payload_); }

  // Endpoint(UserNotFound), InvalidAuth, SendFailed("..."), Sign(<KsErr form with backtrace>).
  bool debug_fmt(base::Formatter& f) const {
    auto t = f.debug_tuple(kRequestErrorNames[static_cast<std::size_t>(tag_)]);
    std::visit(
        [&](const auto& p) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(p)>, std::monostate>) t.field(p);
        },
        payload_);
    return t.finish();
  }

 private:
  using Payload = std::variant<std::monostate, E, KsErr, std::string>;
  RequestError(Tag tag, Payload p) : tag_(tag), payload_(std::move(p)) {}
  static RequestError with_text(Tag tag, std::string t) {
    return RequestError(tag, Payload(std::in_place_index<3>, std::move(t)));
  }

  Tag tag_;
  Payload payload_;
};

}  // namespace ks::api
