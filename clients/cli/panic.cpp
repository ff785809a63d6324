#include "cli/panic.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>

namespace kestrelle {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& hook() {
  static std::function<void(std::string_view)> h;
  return h;
}

std::atomic<bool> g_panicking{false};

void write_all_to_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void on_terminate() {
  std::string what = "terminate called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      what = "uncaught exception of an unknown type";
    }
  }
  panic(what);
}

// Only async-signal-safe calls here: abort() may come from anywhere, malloc included.
void on_abort(int) {
  static constexpr char kMsg[] = "kestrelle panicked: aborted\n";
  (void)!::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  ::_exit(kPanicStatus);
}

}  // namespace

void set_panic_hook(std::function<void(std::string_view)> h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

void panic(std::string_view message) {
  bool first = !g_panicking.exchange(true);
  write_all_to_stderr(std::string("kestrelle panicked: ").append(message).append("\n"));
  if (first) {
    std::function<void(std::string_view)> h;
    {
      std::lock_guard lock(hook_mutex());
      h = hook();
    }
    if (h) h(message);
  }
  // Other threads may still hold locks or be mid-write; skip static destructors and atexit work.
  std::_Exit(kPanicStatus);
}

void install_panic_handlers() {
  std::set_terminate(on_terminate);
  struct sigaction sa {};
  sa.sa_handler = on_abort;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGABRT, &sa, nullptr);
}

}  // namespace kestrelle
