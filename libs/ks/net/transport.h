#pragma once
// The far side of every server call, as the request procedure sees it: one HTTP exchange that
// either delivers the whole reply body or says why not. The production transport is libcurl
// (curl_transport.h); tests and the local server can stand here instead.
//
//   HttpRequest r{api::HttpMethod::Get, url, {{"Accept-Version", "26.12.2"}}, into_request_body(b)};
//   auto reply = transport.send(r);     // HttpReply {status, body} or TransportError
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/debug.h"
#include "ks/api/messages_routes.h"
#include "ks/net/request_body.h"

namespace ks::net {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// What a reply body may hold unless the request says otherwise.
inline constexpr std::uint64_t kDefaultReplyLimit = 8ull << 20;

struct HttpRequest {
  api::HttpMethod method = api::HttpMethod::Get;
  std::string url;
  // Sent in this order and nothing else of our own; the transport adds only what HTTP needs
  // (host, length).
  std::vector<HttpHeader> headers;
  RequestBody body;
  // A reply body longer than this is not read on: the exchange fails at the Receive stage.
  std::uint64_t max_reply_bytes = kDefaultReplyLimit;
};

struct HttpReply {
  int status = 0;
  base::Bytes body;
  // When the final response head had arrived (nothing when the transport cannot tell).
  std::optional<std::chrono::steady_clock::time_point> head_received;
};

// Where the exchange broke. Send: no response head arrived (bad URL, name resolution, connect,
// TLS, redirect, a stall before the head). Receive: the head arrived but the body did not.
struct TransportError {
  enum class Stage : std::uint8_t { Send, Receive };
  friend constexpr auto enum_names(Stage) {
    return std::array<std::string_view, 2>{"Send", "Receive"};
  }
  Stage stage = Stage::Send;
  std::string message;  // the library's own text
  int code = 0;         // the library's error number, for the diagnostic form
  std::optional<std::chrono::steady_clock::time_point> head_received;  // Receive only
  // Given up because the installed CancelScope's flag was set, not a failure of the exchange.
  bool abandoned = false;

  bool debug_fmt(base::Formatter& f) const {
    return f.debug_struct("TransportError")
        .field("stage", stage)
        .field("code", code)
        .field("message", message)
        .finish();
  }
};

// A flag that, once set, makes the transports abandon the exchanges started on this thread
// while it is installed. The bounded fetch stage uses it to drop the fetches still in flight
// after one has failed.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>* flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};
// The flag of the innermost CancelScope of this thread; null when there is none.
const std::atomic<bool>* current_cancel_flag();

// Safe to call from many threads at once.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual std::expected<HttpReply, TransportError> send(HttpRequest request) const = 0;
};

}  // namespace ks::net
