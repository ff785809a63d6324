/*
 * Serves HTTP with blocking Asio and Beast calls, so the io_context is never run and only ties the
 * sockets together. Starting the server opens and binds the acceptor, then launches the accept
 * loop, which hands each socket to a detached thread. That thread alternates between reading a
 * request, calling the handler and writing the reply until an error, a drop or the end of
 * keep-alive. The accept loop and the stopping thread share an atomic flag, which tells a
 * deliberate close from a passing accept error.
 */
#include "http_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <thread>
#include <utility>

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void serve_connection(tcp::socket socket, const HttpHandler& handler, std::uint64_t max_body) {
  // Kept across requests: a read may take in bytes of the next request, and a buffer made anew
  // each round would lose them.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser holds one message, so each request needs a fresh one; a body over the limit comes
    // back as an error in `ec`.
    http::request_parser<http::string_body> parser;
    parser.body_limit(max_body);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) break;  // closed by the peer, or a request we cannot read
    auto& req = parser.get();

    HttpRequest in;
    in.method = std::string(req.method_string().data(), req.method_string().size());
    in.target = std::string(req.target().data(), req.target().size());
    for (const auto& field : req) {
      const auto name = field.name_string();
      // Lower-cased names make lookups independent of the client's spelling; when a header is
      // repeated, the last value stays.
      in.headers[lower(std::string_view(name.data(), name.size()))] =
          std::string(field.value().data(), field.value().size());
    }
    in.body = std::move(req.body());

    HttpResponse out = handler(in);
    if (out.drop) break;

    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    res.set(http::field::server, "kestrelle-test-server");
    res.set(http::field::content_type, out.content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(out.body);
    // Sets Content-Length from the body, so it must follow the body's assignment; a keep-alive
    // client needs it to find the reply's end.
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

class BeastServer final : public HttpServer {
 public:
  BeastServer(HttpHandler handler, std::uint64_t max_body)
      : handler_(std::move(handler)), max_body_(max_body), acceptor_(io_) {}
  ~BeastServer() override {
    stop();
    // Not joinable if listening failed before the thread was started.
    if (accept_thread_.joinable()) accept_thread_.join();
  }

  std::expected<void, std::string> listen(std::uint16_t port) {
    beast::error_code ec;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    // Each step runs only if those before it succeeded, so `ec` keeps the first failure.
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                   ec.message());
    // Asked of the socket, since port 0 lets the system choose.
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
    return {};
  }

  std::uint16_t port() const override { return port_; }

  void stop() override {
    // The flag is set before the acceptor closes, so the woken loop sees it and returns; a second
    // call does nothing.
    if (stopped_.exchange(true)) return;
    beast::error_code ignored;
    // Closing from another thread wakes the blocked accept with an error.
    acceptor_.cancel(ignored);
    acceptor_.close(ignored);
  }

 private:
  void accept_loop() {
    while (!stopped_) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) {
        if (stopped_) return;
        continue;
      }
      // Connections outlive nothing they share but the handler, which lives as long as the
      // process (the server is stopped only on the way out).
      std::thread(serve_connection, std::move(socket), std::cref(handler_), max_body_).detach();
    }
  }

  HttpHandler handler_;
  std::uint64_t max_body_;
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread accept_thread_;
  std::atomic<bool> stopped_{false};
  std::uint16_t port_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::start(
    std::uint16_t port, HttpHandler handler, std::uint64_t max_body) {
  auto server = std::make_unique<BeastServer>(std::move(handler), max_body);
  if (auto ok = server->listen(port); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace server
