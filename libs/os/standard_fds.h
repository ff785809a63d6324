#pragma once
// Descriptors 0, 1 and 2 are the standard streams whether or not the parent left them open: a
// process started with one of them closed would otherwise get it back from its next open(), and
// write its output (an exported key, a warning) into that file. Called first thing in main(),
// before anything opens a file.
//
//   int main(int argc, char** argv) { os::reserve_standard_fds(); ... }

namespace os {

// Opens /dev/null on each of 0, 1 and 2 that is not open, so that no file takes it. A closed
// standard input reads as an empty one and a closed standard error swallows what is written to
// it. A closed standard output gets /dev/null opened read-only: every write to it fails with
// EBADF, as it would on the closed descriptor, so output that reaches nobody (an exported key) is
// reported as a failed write, never taken for a success. Ends the process with status 127 when
// /dev/null cannot be opened.
void reserve_standard_fds() noexcept;

}  // namespace os
