#pragma once
// Call stacks of the moment an error was made.
//
// Errors are made on ordinary paths (a missing file, no account yet), so capture only records raw
// return addresses; turning them into names and source lines is paid for the first time the
// backtrace is printed, and the text is kept for later prints (also by copies).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base {

class Backtrace {
 public:
  Backtrace() = default;

  // Records the calling thread's return addresses, leaving out this function's own frame and
  // `skip` frames above it. Cannot fail: where the stack cannot be walked the result is empty.
  static Backtrace capture(std::size_t skip = 0);

  bool empty() const { return frames_.empty(); }
  const std::vector<std::uintptr_t>& frames() const { return frames_; }

  // One or more lines per frame ("   3: name\n             at file:line\n"); empty for an empty
  // backtrace. Symbolised on the first call; safe to call from several threads.
  const std::string& text() const;

 private:
  struct Rendered;
  std::vector<std::uintptr_t> frames_;
  std::shared_ptr<Rendered> rendered_;
};

}  // namespace base
