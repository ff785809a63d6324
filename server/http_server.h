#pragma once
// A small blocking HTTP/1.1 server on the loopback interface: one thread accepts, one thread per
// connection reads requests (keep-alive) and answers them through one handler. Bodies are read
// whatever the method, because every route of the API carries its envelope in the body, GET and
// DELETE included.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace server {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the path, query included
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  std::string body;

  // The value of a header, or nullptr; `name` in lower case.
  const std::string* header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

struct HttpResponse {
  unsigned status = 200;
  std::string content_type = "application/octet-stream";
  std::string body;
  // Close the connection without answering: how a test simulates a server that went away.
  bool drop = false;
};

// The largest request body taken; whole documents travel in one body.
inline constexpr std::uint64_t kMaxRequestBody = 512ull << 20;

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  // Binds 127.0.0.1:`port` (0: any free port) and starts accepting on a thread of its own.
  // Bodies larger than `max_body` bytes are not read: the connection is closed.
  static std::expected<std::unique_ptr<HttpServer>, std::string> start(
      std::uint16_t port, HttpHandler handler, std::uint64_t max_body = kMaxRequestBody);
  virtual ~HttpServer() = default;

  virtual std::uint16_t port() const = 0;
  // Stops accepting; connections in progress end with their current request.
  virtual void stop() = 0;
};

}  // namespace server
