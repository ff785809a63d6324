/*
 * Starts a child with posix_spawn, moves bytes to and from it in one poll loop, and turns its wait
 * status into an exit code. Calls go spawn, exchange, wait_child, exit_code: exchange closes this
 * process's stream ends but does not reap, so the wait is still owed afterwards, even on a
 * timeout. A descriptor of -1 means closed or absent throughout, which lets cleanup run over every
 * slot. System failures come back as errno values inside std::expected.
 */
#include "os/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern char** environ;

namespace os {
namespace {

void close_child_fd(int& fd) {
  // Storing -1 through the reference makes a second close a no-op, so a number the system has
  // since reused is not closed by mistake.
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Every descriptor of a spawn in one place, so that a failure halfway closes what was opened.
struct ChildSpawnFds {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int master = -1;
  // Runs on success too. By then spawn has set the descriptors it hands over to -1, so what
  // remains is the child's ends; if this process kept a writing end open, reading that pipe would
  // never reach its end.
  ~ChildSpawnFds() {
    for (int* p : {in, out, err}) {
      close_child_fd(p[0]);
      close_child_fd(p[1]);
    }
    close_child_fd(master);
  }
};

bool open_child_pipe(int fds[2]) {
  // Close-on-exec from the start keeps these ends out of unrelated children another thread may
  // start. The dup2 in the child yields a copy without the flag, so only the intended stream
  // survives exec.
  return ::pipe2(fds, O_CLOEXEC) == 0;
}

void add_child_output(posix_spawn_file_actions_t& fa, ChildOutput mode, int fds[2], int target) {
  if (mode == ChildOutput::Inherit) return;
  if (mode == ChildOutput::Null) {
    posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, fds[1], target);
  }
}

// A write to the child's input that cannot raise SIGPIPE in this process, whatever its
// disposition: the signal is blocked in this thread around the write, and one the write raised
// is taken before the mask is restored. A broken pipe is then only EPIPE.
ssize_t write_child_input(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was already pending is not ours to take, so it is left for whoever it was meant
  // for.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t w = ::write(fd, data, size);
  const int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    // A zero timeout only polls: if no signal is waiting the call fails with EAGAIN and the loop
    // ends.
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return w;
}

}  // namespace

std::expected<Child, int> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return std::unexpected(EINVAL);
  ChildSpawnFds fds;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // The errno is passed by value, so it is read before the destroy call could change it.
  auto fail = [&fa](int code) -> std::expected<Child, int> {
    posix_spawn_file_actions_destroy(&fa);
    return std::unexpected(code);
  };

  const bool terminal = options.stdin_mode == ChildStdin::Terminal;
  if (terminal) {
    // O_NOCTTY stops the master from becoming this process's own controlling terminal.
    fds.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fds.master < 0 || ::grantpt(fds.master) != 0 || ::unlockpt(fds.master) != 0)
      return fail(errno);
    const char* slave = ::ptsname(fds.master);
    if (slave == nullptr) return fail(errno);
    // Opened in the child's new session, the terminal becomes its controlling terminal.
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, slave, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, STDIN_FILENO, STDOUT_FILENO);
    // Only a session leader can acquire a controlling terminal, so the new session is needed for
    // the open above to have that effect.
    flags |= POSIX_SPAWN_SETSID;
  } else {
    if (options.stdin_mode == ChildStdin::Pipe) {
      if (!open_child_pipe(fds.in)) return fail(errno);
      posix_spawn_file_actions_adddup2(&fa, fds.in[0], STDIN_FILENO);
    } else if (options.stdin_mode == ChildStdin::Null) {
      posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.stdout_mode != ChildOutput::Null && options.stdout_mode != ChildOutput::Inherit &&
        !open_child_pipe(fds.out))
      return fail(errno);
    add_child_output(fa, options.stdout_mode, fds.out, STDOUT_FILENO);
  }
  if (options.stderr_mode != ChildOutput::Null && options.stderr_mode != ChildOutput::Inherit &&
      !open_child_pipe(fds.err))
    return fail(errno);
  add_child_output(fa, options.stderr_mode, fds.err, STDERR_FILENO);
  // Closed before the start, so even the child's first write finds no reader. The slot becomes -1,
  // which is also what Child::out then reports.
  if (options.stdout_mode == ChildOutput::Closed) close_child_fd(fds.out[0]);
  if (options.stderr_mode == ChildOutput::Closed) close_child_fd(fds.err[0]);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  for (int sig : options.default_signals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);

  // posix_spawn wants mutable char pointers, hence the copy. The copy must not change once
  // pointers into it are taken.
  std::vector<std::string> argv_s = options.argv;
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  if (options.env) {
    env_s = *options.env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** env = options.env ? envp.data() : environ;

  pid_t pid = -1;
  const int rc = options.search_path
                     ? ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), env)
                     : ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error code directly rather than through errno.
  if (rc != 0) return std::unexpected(rc);

  Child child;
  child.pid = pid;
  if (terminal) {
    // A duplicate gives input and output separate numbers, so exchange can close one and leave the
    // other usable.
    child.in = ::fcntl(fds.master, F_DUPFD_CLOEXEC, 0);
    child.out = fds.master;
    fds.master = -1;
  } else {
    child.in = fds.in[1];
    fds.in[1] = -1;
    child.out = fds.out[0];
    fds.out[0] = -1;
  }
  child.err = fds.err[0];
  fds.err[0] = -1;
  return child;
}

Exchanged exchange(Child& child, const ExchangeOptions& options) {
  Exchanged r;
  std::size_t input_at = 0;
  // POLLOUT promises room for some bytes, not for the whole input; a blocking write of megabytes
  // would stall here while the child waits for its output to be read.
  if (child.in >= 0) {
    if (options.input.empty() && options.close_input) {
      close_child_fd(child.in);
    } else {
      ::fcntl(child.in, F_SETFL, ::fcntl(child.in, F_GETFL) | O_NONBLOCK);
    }
  }
  if (options.stdout_limit && *options.stdout_limit == 0) close_child_fd(child.out);
  char buf[65536];
  while (child.out >= 0 || child.err >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        options.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    // An empty type_after is found at position 0, so input starts at once. The search covers only
    // output that was kept.
    const bool may_type = r.out.find(options.type_after) != std::string::npos;
    const bool typing = child.in >= 0 && may_type && input_at < options.input.size();
    // poll skips negative descriptors. Passing -1 while there is nothing to type keeps a writable
    // pipe from waking the loop over and over.
    pollfd p[3] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}, {typing ? child.in : -1, POLLOUT, 0}};
    // The cap of 1 << 30 ms, about 12 days, keeps a far deadline within int; the loop then just
    // polls again.
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    const int n = ::poll(p, 3, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (typing && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = write_child_input(child.in, options.input.data() + input_at,
                                          options.input.size() - input_at);
      if (w > 0) input_at += static_cast<std::size_t>(w);
      // On a lasting error such as EPIPE the rest of the input counts as written, which ends
      // typing while the outputs are still drained.
      if (w < 0 && errno != EAGAIN && errno != EINTR) input_at = options.input.size();
      if (input_at == options.input.size() && options.close_input) close_child_fd(child.in);
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? child.out : child.err;
      if (fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::size_t want = sizeof buf;
      // Never asks for more than the limit leaves: with a limit of 5 and nothing read yet, want is
      // 5 rather than 65536.
      if (i == 0 && options.stdout_limit) want = std::min(want, *options.stdout_limit - r.out.size());
      const ssize_t got = ::read(fd, buf, want);
      // For a terminal, O_NONBLOCK set through child.in also applies to child.out, as duplicates
      // share their status flags, so EAGAIN can occur here.
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got > 0) {
        std::string& kept = i == 0 ? r.out : r.err;
        // Taking the minimum first prevents unsigned wraparound. With keep_limit 1000, a first
        // read of 65536 bytes keeps 1000, and later reads have room 0 and are dropped.
        const std::size_t room = options.keep_limit - std::min(options.keep_limit, kept.size());
        kept.append(buf, std::min(room, static_cast<std::size_t>(got)));
      }
      const bool full = i == 0 && options.stdout_limit && r.out.size() >= *options.stdout_limit;
      if (got <= 0 || full) close_child_fd(fd);
    }
  }
  close_child_fd(child.in);
  close_child_fd(child.out);
  close_child_fd(child.err);
  return r;
}

std::expected<int, int> wait_child(pid_t pid, bool kill) {
  // The pid must belong to a child not yet waited for, since a reaped number can be given to
  // another process.
  if (kill) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

int exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A child ended by SIGKILL (9) gives 137, the convention shells use.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

int exit_code(const std::expected<int, int>& waited) {
  return waited ? exit_code(*waited) : -1;
}

}  // namespace os
