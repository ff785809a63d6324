#pragma once
// Stopping a long-running command: SIGINT (Ctrl-C), SIGTERM and SIGHUP (its terminal closed)
// taken as requests to stop, read one at a time instead of killing the process, so that it
// stops as it would on Ctrl-C: what it holds in memory is stored first.
//
//   auto stop = os::StopSignals::install();       // in main(), before any thread starts
//   ...start the workers...
//   while (!stop->wait(std::chrono::seconds(1))) {}   // SIGINT or SIGTERM arrived
//
// The signals are blocked in the installing thread, and so in every thread it starts afterwards,
// and read from a signalfd: a thread started before install() keeps them unblocked and could
// still be killed by one.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <signal.h>

namespace os {

inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

class StopSignals {
 public:
  // The error is the system's reason.
  static std::expected<std::unique_ptr<StopSignals>, std::string> install();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // For a process whose threads already run: handlers that record the signals instead of the
  // masks, so that whichever thread the system picks, the process is not killed. Only one such
  // handle at a time; its end restores the default actions.
  static std::expected<std::unique_ptr<StopSignals>, std::string> install_handlers();

  // The next stop signal (SIGINT, SIGTERM or SIGHUP) within `timeout`, or nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  explicit StopSignals(int fd, int write_fd = -1) : fd_(fd), write_fd_(write_fd) {}
  int fd_;
  int write_fd_;  // the handlers' end of the pipe; -1 for the signalfd form
};

}  // namespace os
