#pragma once
// Blocking TCP over IPv4: a listener bound to an address, and the connections it accepts.
// Servers here run a thread per connection; shutdown() from another thread wakes one that is
// blocked in accept or read.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "os/io_error.h"

namespace os {

class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  ~TcpStream();

  // Connects to "a.b.c.d:port".
  static std::expected<TcpStream, IoError> connect(std::string_view address);

  // Some bytes, 0 at the end of the stream.
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> into);
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> bytes);
  // Ends both directions; a blocked read returns the end of the stream.
  void shutdown();

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class TcpListener {
 public:
  TcpListener(TcpListener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Binds and listens on "a.b.c.d:port" (port 0: one the system picks). A malformed address is
  // InvalidInput; a port in use is AddrInUse.
  static std::expected<TcpListener, IoError> bind(std::string_view address);

  // The next connection; an error once shutdown() was called.
  std::expected<TcpStream, IoError> accept();
  // Wakes a thread blocked in accept(); every later accept() fails.
  void shutdown();

  std::uint16_t port() const { return port_; }

 private:
  TcpListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace os
