#pragma once
// `kestrelle fs` running in the background for end-to-end tests: its standard input written
// (consent by default) and closed, its standard output and error collected as they come.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace test_support {

struct FsStart {
  std::string input = "y\n";
  std::optional<rlim_t> max_files;  // the child's descriptor limit, soft and hard
};

class FsProcess {
 public:
  explicit FsProcess(const std::map<std::string, std::string>& env, FsStart start = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(in[1]);
      ::close(out[0]);
      if (start.max_files) {
        rlimit r{*start.max_files, *start.max_files};
        ::setrlimit(RLIMIT_NOFILE, &r);
      }
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::unsetenv("API_URL");
      ::execl(KESTRELLE_BIN, KESTRELLE_BIN, "fs", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    out_ = out[0];
    [[maybe_unused]] auto n = ::write(in[1], start.input.data(), start.input.size());
    ::close(in[1]);
  }
  FsProcess(const FsProcess&) = delete;
  FsProcess& operator=(const FsProcess&) = delete;
  ~FsProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Reads until the output holds `text` or the program ends (at most 3 minutes); whether it does.
  bool wait_for(const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  bool ready() { return wait_for("INFO ready\n"); }
  // Takes in what it has written so far, without waiting: a test that waits for something else
  // calls this meanwhile, so that the program never blocks on a full pipe.
  void drain() {
    char buf[4096];
    for (pollfd p{out_, POLLIN, 0}; ::poll(&p, 1, 0) > 0; p.revents = 0) {
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return;
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Sends it a signal and goes on (SIGSTOP and SIGCONT, say).
  void signal(int signo) {
    if (!status_) ::kill(pid_, signo);
  }

  // Signals it and returns its exit status (128 + the signal when one ended it).
  int stop(int signo) {
    if (!status_) ::kill(pid_, signo);
    return finish();
  }
  // Waits for it to end by itself; its exit status as stop() gives it.
  int finish() {
    if (status_) return *status_;
    wait_for("\x01never");  // everything up to the end of its output
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = exit_status(st);
    return *status_;
  }
  // Whether it still runs; once it has ended, its output is read whole and ends with its status.
  bool running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == 0) return true;
    status_ = exit_status(st);
    wait_for("\x01never");
    output_ += "\n[exit status " + std::to_string(*status_) + "]";
    return false;
  }
  const std::string& output() const { return output_; }

 private:
  static int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::string output_;
};

}  // namespace test_support
