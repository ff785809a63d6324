#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/panic.h"
#include "cli/runner.h"
#include "cli/tree.h"

int main(int argc, char** argv) {
  kestrelle::install_panic_handlers();
  kestrelle::ignore_sigpipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  kestrelle::exit_with_result(kestrelle::build_cli(args));
}
