#pragma once
// The HTTP client of the core: libcurl, with one connection pool, DNS cache and TLS session
// cache shared by every request of the process's core. HTTP/2 where a TLS server offers it,
// proxies from the environment (http_proxy, https_proxy, no_proxy), redirects followed within
// http and https.
//
//   std::shared_ptr<HttpTransport> t = new_curl_transport();
//
// Every exchange has a connect timeout and a low-speed limit: without them a server that stops
// answering would hold a call (and whatever lock or transaction its caller holds) forever.
#include <chrono>
#include <memory>

#include "ks/net/transport.h"

namespace ks::net {

struct CurlSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The exchange is abandoned when fewer than `low_speed_bytes` bytes per second pass for
  // `low_speed_time` (in either direction, waiting for the reply included).
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{60};
};

// Ends the process through the panic path ("Client::new() ...") when libcurl cannot start.
std::shared_ptr<HttpTransport> new_curl_transport(CurlSettings settings = {});

}  // namespace ks::net
