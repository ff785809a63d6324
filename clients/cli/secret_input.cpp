/*
 * Obtains a secret from the clipboard, through an external program, or from the terminal with echo
 * switched off. The clipboard path answers with nothing on any failure, while the terminal path
 * returns a CliError when the terminal cannot be opened. During a terminal read the descriptor and
 * the saved settings sit in globals, because a signal handler gets no other context, so only one
 * such read may run at a time.
 */
#include "cli/secret_input.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"
#include "cli/input.h"
#include "os/child_process.h"

namespace kestrelle {
namespace {

// A clipboard holding more than this is not an account key or phrase.
constexpr std::size_t kClipboardLimit = 1 << 20;

// A variable set to the empty string counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// What the terminal looked like before echo was switched off, for the signal handlers.
int g_tty_fd = -1;
termios g_tty_saved{};

// The signal stays blocked while its own handler runs, so the raised one is delivered on return,
// when echo is back and the default action is in place.
void restore_tty_and_reraise(int sig) {
  ::tcsetattr(g_tty_fd, TCSANOW, &g_tty_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

}  // namespace

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

bool stdout_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

std::optional<std::string> capture_program_output(const char* const* argv,
                                                  std::chrono::milliseconds timeout) {
  os::SpawnOptions o{.search_path = true,
                     .stdin_mode = os::ChildStdin::Null,
                     .stderr_mode = os::ChildOutput::Null};
  // argv has to end with a null pointer, which is what stops this loop.
  for (const char* const* a = argv; *a != nullptr; ++a) o.argv.emplace_back(*a);
  auto child = os::spawn(o);
  if (!child) return std::nullopt;
  // One byte past the limit tells an overlong clipboard from one just at it.
  auto io = os::exchange(*child, {.stdout_limit = kClipboardLimit + 1,
                                  .deadline = std::chrono::steady_clock::now() + timeout});
  const bool ok = !io.timed_out && io.out.size() <= kClipboardLimit;
  // After a timeout or overlong output the child may still be running; it is killed so that the
  // wait cannot outlast the deadline.
  const int status = os::exit_code(os::wait_child(child->pid, /*kill=*/!ok));
  if (!ok || status != 0) return std::nullopt;
  return std::move(io.out);
}

std::optional<std::string> read_clipboard(std::chrono::milliseconds timeout) {
  std::optional<std::string> text;
  if (env_set("WAYLAND_DISPLAY")) {
    const char* argv[] = {"wl-paste", "--no-newline", "--type", "text/plain", nullptr};
    text = capture_program_output(argv, timeout);
  }
  // Also reached when wl-paste failed, as both variables can be set. An empty result from wl-paste
  // still counts as an answer, so xclip is not asked then.
  if (!text && env_set("DISPLAY")) {
    const char* argv[] = {"xclip", "-selection", "clipboard", "-out", nullptr};
    text = capture_program_output(argv, timeout);
  }
  if (!text || text->empty() || !base::is_utf8(*text)) return std::nullopt;
  return text;
}

std::expected<std::string, CliError> read_secret_from_terminal(std::string_view prompt) {
  // /dev/tty is the controlling terminal, so the prompt and the answer work even when the standard
  // streams are redirected.
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(std::string("failed to read from stdin: ") + std::strerror(errno));
  auto write_tty = [fd](std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  };

  termios saved{};
  bool have_termios = ::tcgetattr(fd, &saved) == 0;
  struct sigaction previous[std::size(kRestoreSignals)];
  if (have_termios) {
    // The globals are filled before the handlers are installed, and echo goes off only after that,
    // so a signal at any point finds valid settings to restore.
    g_tty_fd = fd;
    g_tty_saved = saved;
    struct sigaction sa {};
    sa.sa_handler = restore_tty_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i)
      ::sigaction(kRestoreSignals[i], &sa, &previous[i]);
    // Canonical mode stays on, so the terminal's own line editing (erase, kill) still works;
    // only the echo goes, of the characters and of the line feed.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  write_tty(prompt);
  auto line = read_line_from(fd);
  if (have_termios) {
    ::tcsetattr(fd, TCSANOW, &saved);
    // The former handlers return only after echo is back, so no signal can end the process with
    // the terminal still silent.
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i)
      ::sigaction(kRestoreSignals[i], &previous[i], nullptr);
    g_tty_fd = -1;
  }
  // The user's Enter was not echoed, so the cursor is still on the prompt's line.
  write_tty("\n");
  ::close(fd);
  return line;
}

}  // namespace kestrelle
