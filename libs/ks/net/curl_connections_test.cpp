// The transport keeps its connections: a bounded stage of document requests (a worker per
// processor) must not open one connection per request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ks/net/curl_transport.h"
#include "ks/net/request_body.h"

namespace ks::net {
namespace {

// Answers "ok" to every request on every connection, keeping each open until the client closes
// it, and counts the connections it accepted.
class KeepAlivePeer {
 public:
  // The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
  // back for url(). The socket listens before the acceptor thread starts, so an early client waits
  // in the backlog.
  KeepAlivePeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        // The destructor's shutdown of the listening socket makes accept fail, which ends this
        // thread.
        if (fd < 0) return;
        accepted_.fetch_add(1);
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        serving_.emplace_back([fd] { serve(fd); });
      }
    });
  }
  // The order matters. Joining the acceptor first means that no connection can be added
  // afterwards. Shutting each connection down then wakes a thread blocked in recv so that it can
  // be joined, and the descriptors are closed last, so no number is reused while a thread still
  // holds it.
  ~KeepAlivePeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : serving_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  KeepAlivePeer(const KeepAlivePeer&) = delete;
  KeepAlivePeer& operator=(const KeepAlivePeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r"; }
  int accepted() const { return accepted_.load(); }

 private:
  // Gathers bytes until a whole request is in, drops it and replies; bytes of a following request
  // stay for the next round. It returns when the client closes or a call fails, and leaves closing
  // the descriptor to the destructor.
  static void serve(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto at = in.find("Content-Length: ");
        // A match past the head belongs to the body and is ignored; without the header the length
        // stays 0.
        if (at != std::string::npos && at < head_end)
          length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
        // The 4 is the blank line's "\r\n\r\n": with head_end at 100 and a 300-byte body, 404
        // bytes must have arrived.
        if (in.size() >= head_end + 4 + length) {
          in.erase(0, head_end + 4 + length);
          static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          // MSG_NOSIGNAL turns a send to a closed connection into an error instead of a SIGPIPE
          // that would end the test process.
          if (::send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL) < 0) return;
          continue;
        }
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> serving_;
};

TEST(CurlConnections, ParallelWorkersReuseTheirConnections) {
  // Declared before the transport, so it is destroyed after it.
  KeepAlivePeer peer;
  auto transport = new_curl_transport();
  constexpr int kWorkers = 8;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        HttpRequest r{api::HttpMethod::Put, peer.url(), {}, into_request_body(base::Bytes(300, 1))};
        auto reply = transport->send(std::move(r));
        if (reply && reply->status == 200) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : workers) t.join();
  // All 200 requests must succeed, or a low connection count would prove nothing about reuse.
  EXPECT_EQ(ok.load(), kWorkers * kEach);
  // At most one connection per worker; a cache smaller than the workers closes one with
  // nearly every request.
  EXPECT_LE(peer.accepted(), kWorkers);
}

}  // namespace
}  // namespace ks::net
