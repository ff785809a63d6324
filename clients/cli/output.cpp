#include "cli/output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "cli/panic.h"

namespace kestrelle {
namespace {

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

// 0 on success, else the errno of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void on_sigpipe(int) {}

}  // namespace

int write_stdout(std::string_view text) {
  // The raw descriptor is written directly, so there is no buffer left to flush afterwards.
  std::lock_guard lock(stdout_mutex());
  return write_all(STDOUT_FILENO, text);
}

void print_stdout(std::string_view text) {
  int err = write_stdout(text);
  if (err == 0 || err == EPIPE) return;
  panic(std::string("failed printing to stdout: ") + std::strerror(err));
}

void print_stderr(std::string_view text) {
  // A reader of standard error that went away (`2>&1 | head`) is no broken invariant, as for
  // standard output: what it did not read is dropped, and the command ends as it would have.
  int err = write_all(STDERR_FILENO, text);
  if (err == 0 || err == EPIPE) return;
  panic(std::string("failed printing to stderr: ") + std::strerror(err));
}

void ignore_sigpipe() {
  // An empty handler rather than SIG_IGN: both make write() return EPIPE, but an ignored signal
  // stays ignored across exec, and the editor, the clipboard tools and mount helpers that the
  // program starts must get the usual SIGPIPE behaviour back.
  struct sigaction sa {};
  sa.sa_handler = on_sigpipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace kestrelle
