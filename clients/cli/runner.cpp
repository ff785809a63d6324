/*
 * Runs a command's body on a runtime that lives just as long as the body needs it, and turns the
 * result into the exit status.
 */
#include "cli/runner.h"

#include <cstdlib>
#include <utility>

#include "cli/output.h"
#include "cli/panic.h"

namespace kestrelle {

CommandResult run_command(const Body& body, Runtime::Options options) {
  auto rt = Runtime::build(std::move(options));
  if (!rt) panic("Failed building the Runtime: " + rt.error());
  CommandResult result = body(**rt);
  // Leftover tasks are gone before the caller sees the result.
  rt->reset();
  return result;
}

void exit_with_result(const CommandResult& result) {
  if (result) std::exit(0);
  print_stderr(result.error().msg + "\n");
  std::exit(result.error().status);
}

}  // namespace kestrelle
