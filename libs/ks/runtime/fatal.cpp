/*
 * Turns a broken invariant or an escaped exception into one report and an immediate exit. The
 * message overload and the terminate handler both build a PanicInfo and end in fatal(const
 * PanicInfo&), which runs the shared hook or, with none set, writes to standard error.
 */
#include "ks/runtime/fatal.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace ks::runtime {

namespace {

std::mutex g_hook_mu;
std::shared_ptr<const PanicHook> g_hook;
thread_local bool t_panicking = false;

void panic_write_stderr(std::string_view text) {
  // A write may take only part of the text, so each pass drops what went out; an interrupted write
  // is retried, any other error ends the report.
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string thread_name() {
  // On Linux the main thread's id equals the process id.
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  char name[64] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  // A thread nobody named carries the program's name.
  if (!name[0] || comm == name) return "<unnamed>";
  return name;
}

std::string location_text(const PanicInfo& info) {
  if (!info.location) return "<unknown>";
  return fmt::format("{}:{}:{}", info.location->file, info.location->line, info.location->column);
}

[[noreturn]] void on_terminate() {
  PanicInfo info;
  info.payload = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      info.payload = fmt::format("uncaught exception: {}", ex.what());
    } catch (...) {
      // A thrown object outside std::exception has no what(), so the default text is cleared too.
      info.payload.reset();
    }
  }
  fatal(info);
}

}  // namespace

std::string panic_description(const PanicInfo& info) {
  std::string out = "panicked at " + location_text(info);
  if (info.payload) out.append(":\n").append(*info.payload);
  return out;
}

std::string panic_headline(const PanicInfo& info) {
  return fmt::format("{}: {}", location_text(info), info.payload.value_or(""));
}

void set_panic_hook(PanicHook hook) {
  // An empty function becomes a null pointer, which is what fatal() tests.
  auto h = hook ? std::make_shared<const PanicHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(h);
}

void fatal(std::string_view message, std::source_location loc) {
  fatal(PanicInfo{PanicLocation{loc.file_name(), loc.line(), loc.column()}, std::string(message)});
}

void fatal(const PanicInfo& info) {
  if (t_panicking) {
    panic_write_stderr(fmt::format("thread '{}' panicked while processing a panic: {}\n", thread_name(),
                             panic_description(info)));
    std::_Exit(kPanicExitStatus);
  }
  // Set before the hook runs and never cleared, so a panic inside the hook takes the branch above
  // instead of recursing. Being per thread, it does not stop another thread's panic from running
  // the hook.
  t_panicking = true;
  std::shared_ptr<const PanicHook> hook;
  {
    // Only the copy is made under the lock: the hook may itself call set_panic_hook() without
    // deadlock, and the copy keeps it alive if it is replaced meanwhile.
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  if (hook) {
    (*hook)(info);
  } else {
    panic_write_stderr(fmt::format("thread '{}' {}\n", thread_name(), panic_description(info)));
  }
  // Other threads may hold locks or be halfway through a write: no static destructors, no atexit.
  std::_Exit(kPanicExitStatus);
}

void install_terminate_handler() {
  std::set_terminate(on_terminate);
}

}  // namespace ks::runtime
