/*
 * Runs a server binary as a child process and talks to it over loopback HTTP. The constructor
 * makes a private data directory and calls start, which forks the child and takes the first line
 * it prints as its port; http then connects to that port. pid_ tells whether there is a child to
 * end, so stop may be called repeatedly, and restart is stop followed by start with the remembered
 * port on the same directory.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#ifndef KESTRELLE_SERVER_BIN
#error "KESTRELLE_SERVER_BIN must name the built kestrelle-test-server"
#endif

namespace test_support {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kStopTimeout = std::chrono::seconds(5);

std::filesystem::path make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrelle-server-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  return std::filesystem::path(buf.data());
}

// Reads up to the first newline, or fails when the child closes its output or time runs out.
std::string read_first_line(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    // Worked out afresh on each pass, so interrupted polls don't extend the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("kestrelle-test-server printed no port in time");
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timeout returns 0 and loops back, where the deadline check throws.
    if (n <= 0) continue;
    char c = 0;
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("kestrelle-test-server exited before printing its port");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

TestServer::TestServer(std::vector<std::string> extra_args, std::string program)
    : extra_args_(std::move(extra_args)),
      program_(program.empty() ? std::string(KESTRELLE_SERVER_BIN) : std::move(program)),
      data_dir_(make_temp_dir()) {
  // Port 0 leaves the choice to the server; start reads back the real number.
  start(0);
}

TestServer::~TestServer() {
  // The child must be gone before its data directory is removed.
  stop();
  if (!std::getenv("KS_KEEP_TEST_DIRS")) {
    std::error_code ignored;
    std::filesystem::remove_all(data_dir_, ignored);
  }
}

void TestServer::start(std::uint16_t port) {
  int out[2];
  // Both ends close on exec; the copy dup2 puts on standard output stays open. If execv fails, the
  // child's exit closes the pipe and read_first_line throws.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {program_, "--port", std::to_string(port),
                                   "--data-dir", data_dir_.string()};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change from here until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Set before the port is read, so that stop in the handler below can end and reap a child that
  // failed to start.
  pid_ = pid;
  std::string line;
  try {
    line = read_first_line(out[0]);
  } catch (...) {
    ::close(out[0]);
    stop();
    throw;
  }
  // The server writes nothing more to standard output; it ignores a closed pipe.
  ::close(out[0]);
  port_ = static_cast<std::uint16_t>(std::stoul(line));
  base_url_ = "http://127.0.0.1:" + std::to_string(port_);
}

void TestServer::stop() {
  // Besides making a second call harmless, this keeps kill from getting -1, which would signal
  // every process it may.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // An error other than EINTR means there is no child left to wait for.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void TestServer::restart() {
  const std::uint16_t port = port_;
  stop();
  // The port was just released; a moment of retrying covers a slow release.
  for (int attempt = 0;; ++attempt) {
    try {
      start(port);
      return;
    } catch (const std::runtime_error&) {
      // Attempts 0 to 20 give 21 starts with 20 pauses between them, about two seconds of pausing.
      if (attempt >= 20) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

TestServer::Reply TestServer::http(
    const std::string& method, const std::string& target, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers) const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to the test server");
  }
  // Asking the server to close lets the read loop below take end of stream as the end of the
  // reply.
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < req.size();) {
    // Without MSG_NOSIGNAL, a connection closed by the server could kill the test with SIGPIPE;
    // send may also take only part of the request.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("send to the test server failed");
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Reply reply;
  auto sp = raw.find(' ');
  auto head_end = raw.find("\r\n\r\n");
  if (sp == std::string::npos || head_end == std::string::npos) return reply;  // dropped: status 0
  // For "HTTP/1.1 200 OK" the space is at 8, so atoi starts at 9 and stops after 200.
  reply.status = std::atoi(raw.c_str() + sp + 1);
  reply.body = raw.substr(head_end + 4);
  return reply;
}

void TestServer::set_faults(const std::string& rules) {
  Reply r = rules.empty() ? http("DELETE", "/__admin/faults") : http("POST", "/__admin/faults", rules);
  // A dropped connection has status 0 and so throws here too.
  if (r.status != 200) throw std::runtime_error("fault rules refused: " + r.body);
}

}  // namespace test_support
