#include "cli/panic.h"

#include <signal.h>
#include <unistd.h>

namespace kestrelle {
namespace {

// Only async-signal-safe calls here: abort() may come from anywhere, malloc included, so the
// hook (which formats and writes files) cannot run.
void on_abort(int) {
  static constexpr char kMsg[] = "thread '<unknown>' panicked at <unknown>:\naborted\n";
  (void)!::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  ::_exit(kPanicStatus);
}

}  // namespace

void install_panic_handlers() {
  ks::runtime::install_terminate_handler();
  struct sigaction sa {};
  sa.sa_handler = on_abort;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
}

}  // namespace kestrelle
