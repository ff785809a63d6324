#pragma once
// Answers to the program's questions: one line of standard input.
#include <expected>
#include <string>
#include <string_view>

#include "cli/cli_error.h"

namespace kestrelle {

// The bytes of `fd` up to its next line feed (not included) or its end, read byte by byte so
// that nothing after the line is taken, which a later reader (such as `write`) may still need. A
// read error or a line that is not UTF-8 is "failed to read from stdin: <cause>".
std::expected<std::string, CliError> read_line_from(int fd);

// Prints `prompt` as it is (no line feed added) and returns the next line of standard input with
// every carriage return and line feed removed, wherever they stand; the empty text at the end of
// input.
std::expected<std::string, CliError> read_stdin_line(std::string_view prompt);

}  // namespace kestrelle
