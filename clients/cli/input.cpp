/*
 * Reads one line through single-byte reads and, for standard input, prints a prompt first.
 */
#include "cli/input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "cli/output.h"

namespace kestrelle {

std::expected<std::string, CliError> read_line_from(int fd) {
  std::string line;
  while (true) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      // A signal interrupted the read before any byte came, so it is tried again.
      if (errno == EINTR) continue;
      return fail(std::string("failed to read from stdin: ") + std::strerror(errno));
    }
    if (n == 0 || c == '\n') break;
    line += c;
  }
  // Checked on the whole line, as one character's bytes arrive in separate reads.
  if (!base::is_utf8(line))
    return fail("failed to read from stdin: stream did not contain valid UTF-8");
  return line;
}

std::expected<std::string, CliError> read_stdin_line(std::string_view prompt) {
  print_stdout(prompt);
  auto line = read_line_from(STDIN_FILENO);
  if (!line) return line;
  std::erase(*line, '\r');
  return line;
}

}  // namespace kestrelle
