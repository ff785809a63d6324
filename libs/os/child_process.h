#pragma once
// Child processes with their standard streams on pipes (or on a new pseudo-terminal), and the
// loop that feeds one its input while draining its output, so that neither side blocks the other.
//
//   os::SpawnOptions o{.argv = {"wl-paste", "--no-newline"}, .search_path = true,
//                      .stdin_mode = os::ChildStdin::Null, .stderr_mode = os::ChildOutput::Null};
//   auto child = os::spawn(o);                                // or the errno of what failed
//   auto io = os::exchange(*child, {.deadline = std::chrono::steady_clock::now() + 2s});
//   int code = os::exit_code(os::wait_child(child->pid, io.timed_out));   // kills first if asked
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

enum class ChildStdin : std::uint8_t {
  Null,      // /dev/null
  Pipe,      // a pipe whose writing end is Child::in
  Terminal,  // a new pseudo-terminal, standard output too, that is also the child's controlling
             // terminal (the child runs in a session of its own); Child::in and Child::out are
             // both its master side
  Inherit,   // this process's own standard input
};

enum class ChildOutput : std::uint8_t {
  Pipe,    // a pipe whose reading end is Child::out / Child::err
  Null,    // /dev/null
  Closed,  // a pipe whose reading end is closed before the child starts: its writes fail (EPIPE)
  Inherit,  // this process's own stream
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0]: a path, or a name looked up on PATH (search_path)
  bool search_path = false;
  std::optional<std::vector<std::string>> env;  // "NAME=value" each; none: this process's
  ChildStdin stdin_mode = ChildStdin::Pipe;
  ChildOutput stdout_mode = ChildOutput::Pipe;  // not used with ChildStdin::Terminal
  ChildOutput stderr_mode = ChildOutput::Pipe;
  // Also set to their default action in the child, whatever this process does with them (it
  // may ignore SIGINT while a child that owns the terminal runs); SIGPIPE always is.
  std::vector<int> default_signals;
};

// A started child: its process id and this process's ends of its streams (-1 where there is none).
// exchange() closes them; otherwise close them yourself.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// The child starts with no blocked signals and SIGPIPE at its default disposition, whatever this
// process has set. Fails with the errno of what failed (a pipe, the pseudo-terminal, the start).
std::expected<Child, int> spawn(const SpawnOptions& options);

struct ExchangeOptions {
  // Written as the child reads it. A child that closes its input early gets no more of it; the
  // failed write does not raise SIGPIPE in this process.
  std::string_view input;
  // Closes the child's standard input once all of `input` is written (at once when it is
  // empty). A terminal stays open: closing it would hang up on the child.
  bool close_input = true;
  std::string_view type_after;  // the input waits until standard output has shown this
  // Reads at most this many bytes of standard output, then closes its end (0: at once).
  std::optional<std::size_t> stdout_limit;
  // Keeps at most this many bytes of each output; the rest is read and dropped, so the child
  // never waits on a full pipe.
  std::size_t keep_limit = SIZE_MAX;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct Exchanged {
  std::string out;
  std::string err;
  bool timed_out = false;  // the deadline came before both outputs ended
};

// Runs until standard output and standard error have both ended (or the limit or the deadline
// ends the reading), then closes every stream of `child` (all -1 after). A pseudo-terminal whose
// child has gone reads as an error: its end.
Exchanged exchange(Child& child, const ExchangeOptions& options);

// Waits for the child, sending it SIGKILL first when `kill` is set; the raw wait status, or the
// errno of a wait that failed (ECHILD when the child was reaped elsewhere, for one): a status
// that could not be collected says nothing about how the child ended.
std::expected<int, int> wait_child(pid_t pid, bool kill = false);
// The exit status of a wait status, 128 + the signal for a child a signal ended, else -1.
int exit_code(int wait_status);
// The same for a wait that may have failed: -1 when it did.
int exit_code(const std::expected<int, int>& waited);

}  // namespace os
