#pragma once
// Runs the built kestrelle program in a child process and collects what it wrote.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace kestrelle::testing {

struct Run {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

inline int wait_status(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// `env` entries replace or (with an empty optional-like value "\x01unset") remove variables.
inline std::vector<std::string> make_env(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!changes.count(key)) env.push_back(kv);
  }
  for (const auto& [k, v] : changes)
    if (v != "\x01unset") env.push_back(k + "=" + v);
  return env;
}

inline const std::string kUnset = "\x01unset";

// Runs the program with `args` (its name is added), standard input from `input`.
inline Run run_kestrelle(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env_changes = {},
                         const std::string& input = "") {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
    posix_spawn_file_actions_addclose(&fa, fd);
  std::vector<std::string> argv_s{KESTRELLE_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = make_env(env_changes);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, KESTRELLE_BIN, &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);  // the program may exit before it reads its input
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  Run r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  r.status = wait_status(pid);
  return r;
}

// Runs the program with standard output (fd 1) or standard error (fd 2) on descriptor `to`;
// the other stream is collected.
inline Run run_kestrelle_with_stream_on(int stream_fd, int to, const std::vector<std::string>& args) {
  int open_pipe[2];
  if (pipe(open_pipe)) std::abort();
  int other_fd = stream_fd == 1 ? 2 : 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to, stream_fd);
  posix_spawn_file_actions_adddup2(&fa, open_pipe[1], other_fd);
  posix_spawn_file_actions_addclose(&fa, to);
  posix_spawn_file_actions_addclose(&fa, open_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, open_pipe[1]);
  std::vector<std::string> argv_s{KESTRELLE_BIN};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, KESTRELLE_BIN, &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  close(open_pipe[1]);
  Run r;
  std::string& sink = stream_fd == 1 ? r.err : r.out;
  char buf[4096];
  ssize_t n;
  while ((n = read(open_pipe[0], buf, sizeof buf)) > 0)
    sink.append(buf, static_cast<std::size_t>(n));
  close(open_pipe[0]);
  r.status = wait_status(pid);
  return r;
}

// The same with the stream on a pipe whose reading end is already closed.
inline Run run_kestrelle_with_closed(int closed_fd, const std::vector<std::string>& args) {
  int closed[2];
  if (pipe(closed)) std::abort();
  close(closed[0]);
  Run r = run_kestrelle_with_stream_on(closed_fd, closed[1], args);
  close(closed[1]);
  return r;
}

}  // namespace kestrelle::testing

namespace kestrelle::testing {

// Points descriptor `fd` at `to` for the life of the object (and flushes stdio first, so that
// nothing buffered lands in the wrong place).
class FdRedirect {
 public:
  FdRedirect(int fd, int to) : fd_(fd), saved_(dup(fd)) {
    std::fflush(nullptr);
    dup2(to, fd);
  }
  ~FdRedirect() {
    dup2(saved_, fd_);
    close(saved_);
  }
  FdRedirect(const FdRedirect&) = delete;
  FdRedirect& operator=(const FdRedirect&) = delete;

 private:
  int fd_;
  int saved_;
};

}  // namespace kestrelle::testing
