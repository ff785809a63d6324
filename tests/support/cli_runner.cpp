#include "support/cli_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifndef KESTRELLE_BIN
#error "KESTRELLE_BIN must name the built kestrelle program"
#endif

extern char** environ;

namespace test_support {
namespace {

// A run that hangs is a failure of its own, not a test that never ends.
constexpr auto kRunTimeout = std::chrono::seconds(120);

constexpr const char* kScrubbed[] = {"DISPLAY", "WAYLAND_DISPLAY", "KESTRELLE_PATH", "API_URL"};

std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (changes.contains(key)) continue;
    bool scrubbed = false;
    for (const char* s : kScrubbed) scrubbed = scrubbed || key == s;
    if (!scrubbed) env.push_back(std::move(kv));
  }
  for (const auto& [k, v] : changes)
    if (v) env.push_back(k + "=" + *v);
  return env;
}

int status_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

CliResult run_kestrelle(const std::vector<std::string>& args, const CliOptions& options) {
  std::vector<std::string> argv{KESTRELLE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

CliResult run_program(const std::vector<std::string>& argv_in, const CliOptions& options) {
  // Writing the input to a program that has already exited must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  make_pipe(err);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.terminal) {
    // The program's own session, whose controlling terminal the pseudo-terminal becomes when
    // it is opened there; both directions run over the one master descriptor.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
      throw std::runtime_error("no pseudo-terminal");
    const char* slave = ::ptsname(master);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, slave, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, STDIN_FILENO, STDOUT_FILENO);
    flags |= POSIX_SPAWN_SETSID;
    in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    in[1] = ::dup(master);
    ::fcntl(in[1], F_SETFD, FD_CLOEXEC);
    out[0] = master;
    out[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else {
    make_pipe(in);
    make_pipe(out);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  // The program starts with the usual signal dispositions, whatever the test runner has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_s = argv_in;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = child_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const bool closed_at_start = options.stdout_limit && *options.stdout_limit == 0;
  if (closed_at_start) {
    ::close(out[0]);
    out[0] = -1;
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv_s[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv_s[0] + ": " + strerror(rc));

  // The input is written as the program reads it, next to draining its output, so that neither
  // side can block the other.
  std::size_t input_at = 0;
  int in_fd = in[1];
  if (options.input.empty() && !options.terminal) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }

  CliResult r;
  int out_fd = out[0], err_fd = err[0];
  const auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
  bool timed_out = false;
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const bool may_type = !options.terminal || r.out.find(options.type_after) != std::string::npos;
    const bool typing = in_fd >= 0 && may_type && input_at < options.input.size();
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {typing ? in_fd : -1, POLLOUT, 0}};
    int n = ::poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_fd, options.input.data() + input_at, options.input.size() - input_at);
      if (w > 0) input_at += static_cast<std::size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) input_at = options.input.size();
      // The terminal is not closed after typing: that would hang up on the program.
      if (input_at == options.input.size() && !options.terminal) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::size_t want = sizeof buf;
      if (i == 0 && options.stdout_limit) want = std::min(want, *options.stdout_limit - r.out.size());
      ssize_t got = ::read(fd, buf, want);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A pseudo-terminal whose program has gone reads as EIO: its end.
      if (got > 0) (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
      bool reader_done = i == 0 && options.stdout_limit && r.out.size() >= *options.stdout_limit;
      if (got <= 0 || reader_done) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd})
    if (fd >= 0) ::close(fd);
  if (timed_out) ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = timed_out ? -1 : status_of(st);
  if (timed_out) r.err += "\n[the run did not end within its time and was killed]";
  return r;
}

CliSession::CliSession(std::string api_url) : api_url_(std::move(api_url)) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrelle-cli-XXXXXX";
  std::vector<char> b(pattern.begin(), pattern.end());
  b.push_back('\0');
  if (::mkdtemp(b.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = b.data();
}

CliSession::~CliSession() {
  if (std::getenv("KS_KEEP_TEST_DIRS")) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

CliResult CliSession::run(const std::vector<std::string>& args, CliOptions options) const {
  options.env.try_emplace("KESTRELLE_PATH", dir_.string());
  options.env.try_emplace("API_URL", api_url_);
  return run_kestrelle(args, options);
}

std::string describe(const CliResult& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout ---\n" + r.out +
         "\n--- stderr ---\n" + r.err;
}

}  // namespace test_support
