#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/panic.h"
#include "cli/runner.h"
#include "cli/tree.h"
#include "os/memory.h"
#include "os/standard_fds.h"

int main(int argc, char** argv) {
  os::use_one_heap();
  // Before anything opens a file: a closed 0, 1 or 2 must not be handed to one.
  os::reserve_standard_fds();
  kestrelle::install_panic_handlers();
  kestrelle::ignore_sigpipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kestrelle::exit_with_result(kestrelle::build_cli(args));
}
