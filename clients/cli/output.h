#pragma once
// The program's two output streams. Standard output has one writer, print_stdout, so that texts
// written from several threads never interleave within one call and a reader that went away
// (a pager closed early, `| head`) never turns into an error or a signal.
#include <string_view>

namespace kestrelle {

// Writes the whole text to standard output and returns; a closed pipe drops the text silently.
// Any other failure is a panic: "failed printing to stdout: <error>".
void print_stdout(std::string_view text);

// Writes the whole text to standard output under the same lock as print_stdout; 0, or the
// errno of the failed write for callers that treat a closed pipe themselves.
int write_stdout(std::string_view text);

// Writes the whole text to standard error, unbuffered. A failure is a panic.
void print_stderr(std::string_view text);

// Makes a write to a closed pipe fail with EPIPE instead of killing the process. Called once at
// start-up, before any output.
void ignore_sigpipe();

}  // namespace kestrelle
