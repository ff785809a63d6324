/*
 * Turns stop signals into values that wait() returns, by one of two routes. install() blocks them
 * and reads a signalfd; install_handlers() catches them and has the handler write each number as
 * one byte into a pipe. wait() and the destructor tell the routes apart by write_fd_, which is -1
 * for the signalfd. The handler finds its pipe through a global, hence one such handle at a time.
 */
#include "os/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace os {

std::expected<std::unique_ptr<StopSignals>, std::string> StopSignals::install() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : kStopSignals) sigaddset(&set, signo);
  // Blocking comes first: an unblocked signal would take its default action instead of staying
  // pending for the signalfd. pthread_sigmask() returns its error rather than setting errno.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return std::unexpected(std::string("cannot block the stop signals: ") + std::strerror(rc));
  const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0)
    return std::unexpected(std::string("cannot listen for the stop signals: ") +
                           std::strerror(errno));
  return std::unique_ptr<StopSignals>(new StopSignals(fd));
}

namespace {

// Where the handlers write the signal's number; -1 when no handler handle exists.
volatile sig_atomic_t g_stop_signal_pipe = -1;

extern "C" void stop_signals_record(int signo) {
  // The handler can interrupt code that is about to read errno, so a failed write() must not show
  // there.
  const int saved = errno;
  const int fd = g_stop_signal_pipe;
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    // The pipe does not block: when it is full the byte is dropped, rather than the interrupted
    // thread being held up.
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

std::expected<std::unique_ptr<StopSignals>, std::string> StopSignals::install_handlers() {
  if (g_stop_signal_pipe >= 0) return std::unexpected(std::string("stop handlers are installed already"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return std::unexpected(std::string("cannot listen for the stop signals: ") +
                           std::strerror(errno));
  g_stop_signal_pipe = fds[1];
  struct sigaction sa {};
  sa.sa_handler = stop_signals_record;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  bool installed = true;
  for (int signo : kStopSignals) installed = installed && ::sigaction(signo, &sa, nullptr) == 0;
  if (!installed) {
    // Copied before the close() calls, which may change errno.
    const std::string why = std::strerror(errno);
    g_stop_signal_pipe = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected("cannot listen for the stop signals: " + why);
  }
  return std::unique_ptr<StopSignals>(new StopSignals(fds[0], fds[1]));
}

StopSignals::~StopSignals() {
  if (write_fd_ >= 0) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    // The default actions return before the pipe closes, so a later signal is not written to a
    // descriptor number reused elsewhere.
    for (int signo : kStopSignals) ::sigaction(signo, &sa, nullptr);
    g_stop_signal_pipe = -1;
    ::close(write_fd_);
  }
  ::close(fd_);
}

std::optional<int> StopSignals::wait(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return std::nullopt;
  if (write_fd_ >= 0) {
    unsigned char b = 0;
    if (::read(fd_, &b, 1) != 1) return std::nullopt;
    return static_cast<int>(b);
  }
  signalfd_siginfo info{};
  if (::read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

}  // namespace os
