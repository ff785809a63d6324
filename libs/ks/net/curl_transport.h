#pragma once
// The HTTP client of the core: libcurl, with one connection pool, DNS cache and TLS session
// cache shared by every request of the process's core. HTTP/2 where a TLS server offers it,
// proxies from the environment (http_proxy, https_proxy, no_proxy). A redirect is followed only
// to the same origin (scheme, host and port): the request is signed for the server it was made
// for, and must not be handed to another, nor leave https for plain http.
//
//   std::shared_ptr<HttpTransport> t = new_curl_transport();
//
// Every exchange has a connect timeout, a low-speed limit and an overall deadline: without them
// a server that stops answering, or answers one byte at a time, would hold a call (and whatever
// lock or transaction its caller holds) forever. The reply body is held to the request's
// max_reply_bytes.
#include <chrono>
#include <cstdint>
#include <memory>

#include "ks/core/ks.h"
#include "ks/net/transport.h"

namespace ks::net {

struct CurlSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The exchange is abandoned when fewer than `low_speed_bytes` bytes per second pass for
  // `low_speed_time` (in either direction, waiting for the reply included).
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{60};
  // The whole exchange must end within `deadline` plus one second for every
  // `deadline_bytes_per_second` bytes that have passed (sent or received): a large document
  // gets the time its size needs, a server that drips bytes gains nothing by it.
  std::chrono::milliseconds deadline{std::chrono::minutes(5)};
  std::uint64_t deadline_bytes_per_second = 8192;
};

// The defaults, with `deadline` taken from KS_REQUEST_DEADLINE (whole seconds, at least 1) when
// that is set to a number.
CurlSettings curl_settings_from_env();

// Ends the process through the panic path ("Client::new() ...") when libcurl cannot start.
std::shared_ptr<HttpTransport> new_curl_transport(CurlSettings settings = {});

// The API client a started core uses: a libcurl transport with the settings of the environment,
// reporting itself as Unknown (Ks::init sets the kind from its Config).
core::NetworkClient new_network_client();

}  // namespace ks::net
