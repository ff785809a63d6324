#include "cli/input.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "cli/output.h"

namespace kestrelle {

std::expected<std::string, CliError> read_stdin_line(std::string_view prompt) {
  print_stdout(prompt);
  std::string line;
  while (true) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("failed to read from stdin: ") + std::strerror(errno));
    }
    if (n == 0) break;
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  if (!base::is_utf8(line))
    return fail("failed to read from stdin: stream did not contain valid UTF-8");
  return line;
}

}  // namespace kestrelle
