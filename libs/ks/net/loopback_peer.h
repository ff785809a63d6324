/*
 * A test queues PeerReply values, which say both what to send and how to misbehave while sending
 * it, and points its client at url(). A background thread takes each connection, parses it into a
 * PeerRequest, records that, then picks a reply and plays out its shape. The test and the serving
 * thread share the script, the default and the record under one mutex, which is free again before
 * the peer sleeps or sends. Script a reply before the call it is meant for: a request that finds
 * the queue empty gets the default.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the tests of the request pipeline: it records every
// request it gets (method, target, header lines in the order they came, body) and answers each
// with the next scripted reply. One connection at a time, closed after each reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace ks::net::testing {

struct PeerRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  base::Bytes body;

  // The value of the first header of that name (any case); "" when absent.
  std::string header(std::string_view name) const {
    // Sizes are compared first because this form of std::equal reads as many characters of `name`
    // as `n` has.
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return "";
  }
  // Tells a header sent with an empty value from one not sent, which header() cannot.
  bool has_header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return true;
    }
    return false;
  }
};

// The factories fill this by position, so status, body and shape must stay the first three members
// in that order. The extra `headers` go out only with Whole and TruncatedBody; `delay` is honoured
// before every shape.
struct PeerReply {
  enum class Shape {
    Whole,
    CloseBeforeHead,
    TruncatedBody,
    StallBeforeHead,
    Endless,     // a head without a length, then 1 MiB blocks up to `limit` bytes
    DripHead,    // the head one byte at a time, `limit` bytes of header, then the reply
    DripBody,    // the head, then the body one byte at a time, `limit` bytes in all
  };
  int status = 200;
  base::Bytes body;
  Shape shape = Shape::Whole;
  // How long the peer sits on the request before it answers.
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;  // sent after the length
  std::uint64_t limit = 0;
  // Slept after each dripped byte, so a drip lasts about bytes times gap: 600 header bytes at 100
  // ms take a minute.
  std::chrono::milliseconds drip_gap{100};

  static PeerReply ok(base::Bytes b, int status = 200) { return {status, std::move(b)}; }
  static PeerReply close_before_head() { return {200, {}, Shape::CloseBeforeHead}; }
  // Announces more bytes than it sends, then closes.
  static PeerReply truncated(base::Bytes b) { return {200, std::move(b), Shape::TruncatedBody}; }
  // Reads the request and sends nothing until the client gives up.
  static PeerReply stall() { return {200, {}, Shape::StallBeforeHead}; }
  // The same reply, after the peer has waited `d` with the request read.
  static PeerReply after(std::chrono::milliseconds d, PeerReply r) {
    r.delay = d;
    return r;
  }
  static PeerReply redirect(int status, std::string location) {
    // The shape stays Whole, so the client gets a complete reply with length 0 and the Location
    // line after it.
    PeerReply r{status, {}};
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
  // Bounded, so that a client without limits still gets to an end (a wrong one).
  static PeerReply endless(std::uint64_t up_to) {
    PeerReply r{200, {}, Shape::Endless};
    r.limit = up_to;
    return r;
  }
  static PeerReply drip_head(std::uint64_t bytes, base::Bytes then_body) {
    PeerReply r{200, std::move(then_body), Shape::DripHead};
    r.limit = bytes;
    return r;
  }
  static PeerReply drip_body(base::Bytes b) {
    PeerReply r{200, std::move(b), Shape::DripBody};
    r.limit = r.body.size();
    return r;
  }
};

class LoopbackPeer {
 public:
  LoopbackPeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below, so peers
    // alive at the same time do not collide.
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body, not as a member initialiser: serve() uses the mutex and queues declared
    // after thread_, and only here are they all constructed. The socket already listens, so a
    // client may connect before the thread reaches accept.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPeer() {
    // The flag ends an endless or dripping reply at its next step, and the shutdown makes a
    // waiting accept fail. A stalled reply watches neither, so the join lasts until its client has
    // hung up.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  // The serving thread holds `this`, so the object must stay where it was built.
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void script(PeerReply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  // When the script runs out, every further request gets this.
  void set_default(PeerReply r) {
    std::lock_guard lock(mu_);
    default_ = std::move(r);
  }
  std::vector<PeerRequest> requests() const {
    std::lock_guard lock(mu_);
    // A copy made under the lock. A request is recorded before its reply is sent, so a call that
    // got an answer is already in it.
    return requests_;
  }

  // A port on which nothing listens.
  static std::string closed_url() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      // A failed accept is how the destructor gets the thread to leave.
      if (fd < 0) return;
      handle(fd);
      ::close(fd);
    }
  }

  // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a
  // client that hung up into a false return instead of a SIGPIPE that would kill the test process.
  static bool send_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
      const auto k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }

  void handle(int fd) {
    std::string in;
    char buf[65536];
    std::size_t head_end;
    // The whole buffer is searched each time, so an end mark split over two reads is still found.
    // A client that leaves before it is not recorded and uses up no scripted reply.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const auto k = ::recv(fd, buf, sizeof buf, 0);
      if (k <= 0) return;
      in.append(buf, static_cast<std::size_t>(k));
    }
    PeerRequest req;
    std::size_t at = 0;
    bool first = true;
    std::size_t content_length = 0;
    // head_end is the line break closing the last header line, so the search for eol succeeds. For
    // "GET / HTTP/1.1" and "A: b", the second line starts at 16, head_end is 20, and `at` becomes
    // 22, which ends the loop.
    while (at < head_end) {
      std::size_t eol = in.find("\r\n", at);
      std::string line = in.substr(at, eol - at);
      at = eol + 2;
      if (first) {
        first = false;
        const auto sp1 = line.find(' ');
        const auto sp2 = line.find(' ', sp1 + 1);
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        continue;
      }
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      req.headers.emplace_back(name, value);
    }
    if (req.has_header("Content-Length")) content_length = std::stoull(req.header("Content-Length"));
    // Body bytes often arrive in the same read as the head; they start after the four characters
    // of the end mark.
    std::string body = in.substr(head_end + 4);
    while (body.size() < content_length) {
      const auto k = ::recv(fd, buf, sizeof buf, 0);
      // A client that stops halfway is still recorded and answered, with the shorter body.
      if (k <= 0) break;
      body.append(buf, static_cast<std::size_t>(k));
    }
    req.body.assign(body.begin(), body.end());
    PeerReply reply;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(req));
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      } else {
        // Copied, not moved, so that it can answer again.
        reply = default_;
      }
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    switch (reply.shape) {
      case PeerReply::Shape::CloseBeforeHead:
        return;
      case PeerReply::Shape::StallBeforeHead:
        // Until the client hangs up.
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        return;
      case PeerReply::Shape::Endless: {
        const std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                                 " Scripted\r\nConnection: close\r\n\r\n";
        if (!send_all(fd, head.data(), head.size())) return;
        const std::string block(1 << 20, 'x');
        // The total is checked before each block, so `limit` is rounded up to whole blocks: a
        // limit of 1.5 MiB sends 2 MiB. With no length announced, only the close marks the end.
        for (std::uint64_t sent = 0; sent < reply.limit && !stopping_; sent += block.size()) {
          if (!send_all(fd, block.data(), block.size())) return;
        }
        return;
      }
      case PeerReply::Shape::DripHead: {
        // The header line is left open, so the client cannot finish reading the head until `rest`
        // closes it.
        const std::string start = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\nX-Drip: ";
        if (!send_all(fd, start.data(), start.size())) return;
        for (std::uint64_t i = 0; i < reply.limit && !stopping_; ++i) {
          if (!send_all(fd, "d", 1)) return;
          std::this_thread::sleep_for(reply.drip_gap);
        }
        const std::string rest = "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        if (!send_all(fd, rest.data(), rest.size())) return;
        send_all(fd, reply.body.data(), reply.body.size());
        return;
      }
      case PeerReply::Shape::DripBody: {
        const std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                                 " Scripted\r\nContent-Length: " + std::to_string(reply.body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        if (!send_all(fd, head.data(), head.size())) return;
        // The announced length is the true one, so a client that waits long enough gets a complete
        // reply.
        for (std::size_t i = 0; i < reply.body.size() && !stopping_; ++i) {
          if (!send_all(fd, &reply.body[i], 1)) return;
          std::this_thread::sleep_for(reply.drip_gap);
        }
        return;
      }
      case PeerReply::Shape::TruncatedBody:
      case PeerReply::Shape::Whole: {
        // A truncated body of 20 bytes announces 120, and the close leaves the client 100 short.
        const std::size_t announced = reply.shape == PeerReply::Shape::TruncatedBody
                                          ? reply.body.size() + 100
                                          : reply.body.size();
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                           " Scripted\r\nContent-Length: " + std::to_string(announced) + "\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (!send_all(fd, head.data(), head.size())) return;
        send_all(fd, reply.body.data(), reply.body.size());
        return;
      }
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the serving thread reads it without the mutex.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::deque<PeerReply> replies_;
  // A plain PeerReply would be an empty 200; this way an unscripted request fails as a broken
  // connection.
  PeerReply default_ = PeerReply::close_before_head();
  std::vector<PeerRequest> requests_;
};

}  // namespace ks::net::testing
