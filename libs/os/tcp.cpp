/*
 * Owns IPv4 sockets and turns failed system calls into IoError. connect() and bind() parse the
 * address first, then hand the new descriptor to a TcpStream or TcpListener at once, so that an
 * error return closes it. Reading, writing and accepting repeat a call that a signal interrupted.
 * shutdown() leaves the descriptor open; closing is left to the destructors and to move
 * assignment.
 */
#include "os/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

namespace os {
namespace {

std::optional<sockaddr_in> parse_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars() stops at the first character that is no digit, so "80x" leaves `end` too early
  // and is refused, as is 65536.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty()) {
    return std::nullopt;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

IoError bad_address(std::string_view text) {
  return IoError::custom(IoErrorKind::InvalidInput,
                         "invalid socket address: " + std::string(text));
}

}  // namespace

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<TcpStream, IoError> TcpStream::connect(std::string_view address) {
  auto sa = parse_address(address);
  if (!sa) return std::unexpected(bad_address(address));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  TcpStream s(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0) {
    // The error is built before `s` is destroyed, so the close() there cannot change the errno
    // read here.
    return std::unexpected(IoError::last_os_error());
  }
  return s;
}

std::expected<std::size_t, IoError> TcpStream::read_some(std::span<std::uint8_t> into) {
  for (;;) {
    const auto n = ::recv(fd_, into.data(), into.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

std::expected<void, IoError> TcpStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a connection closed by the peer an EPIPE error here instead of a SIGPIPE,
    // which by default ends the process.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // send() may take only a part: of 1000 bytes with 600 taken, the next call gets the last 400.
    // After an error the caller does not learn how many went.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

void TcpStream::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<TcpListener, IoError> TcpListener::bind(std::string_view address) {
  auto sa = parse_address(address);
  if (!sa) return std::unexpected(bad_address(address));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  TcpListener l(fd, 0);
  // A restarted server takes its port back at once rather than after TIME_WAIT; it does not
  // let two listeners share the port.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0 ||
      ::listen(fd, 64) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // Port 0 lets the system choose, so the port is read back from the bound socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  l.port_ = ntohs(bound.sin_port);
  return l;
}

std::expected<TcpStream, IoError> TcpListener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Replies are whole records written at once; waiting to coalesce them only adds latency.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return TcpStream(fd);
    }
    // ECONNABORTED concerns one client that left before it was accepted, so the listener goes on
    // to the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(IoError::last_os_error());
  }
}

void TcpListener::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace os
