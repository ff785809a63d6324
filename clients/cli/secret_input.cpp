#include "cli/secret_input.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"
#include "cli/input.h"

extern char** environ;

namespace kestrelle {
namespace {

// A clipboard holding more than this is not an account key or phrase.
constexpr std::size_t kClipboardLimit = 1 << 20;

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// What the terminal looked like before echo was switched off, for the signal handlers.
int g_tty_fd = -1;
termios g_tty_saved{};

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
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child gets the default SIGPIPE back (the program only catches it) and no blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  std::string text;
  bool ok = true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ok = false;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = false;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kClipboardLimit) {
      ok = false;
      break;
    }
  }
  ::close(out[0]);
  if (!ok) ::kill(pid, SIGKILL);
  int status = wait_child(pid);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::optional<std::string> read_clipboard(std::chrono::milliseconds timeout) {
  std::optional<std::string> text;
  if (env_set("WAYLAND_DISPLAY")) {
    const char* argv[] = {"wl-paste", "--no-newline", "--type", "text/plain", nullptr};
    text = capture_program_output(argv, timeout);
  }
  if (!text && env_set("DISPLAY")) {
    const char* argv[] = {"xclip", "-selection", "clipboard", "-out", nullptr};
    text = capture_program_output(argv, timeout);
  }
  if (!text || text->empty() || !base::is_utf8(*text)) return std::nullopt;
  return text;
}

std::expected<std::string, CliError> read_secret_from_terminal(std::string_view prompt) {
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
    for (std::size_t i = 0; i < std::size(kRestoreSignals); ++i)
      ::sigaction(kRestoreSignals[i], &previous[i], nullptr);
    g_tty_fd = -1;
  }
  write_tty("\n");
  ::close(fd);
  return line;
}

}  // namespace kestrelle
