#pragma once
// Logging is set up once per process, so the tests that set it up run in a forked child and look
// at what the child left behind: its files, its standard error and its exit status.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace ks::diag::testing {

struct ChildResult {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string err;  // what it wrote to standard error
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::filesystem::path temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ks-logging-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Runs `body` in a child; the child exits 0 when `body` returns.
inline ChildResult in_child(const std::function<void()>& body) {
  const auto err_path = temp_dir() / "stderr";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ChildResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = read_file(err_path);
  std::filesystem::remove_all(err_path.parent_path());
  return r;
}

}  // namespace ks::diag::testing
