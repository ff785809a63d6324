#include "base/backtrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <unwind.h>

#include <fmt/format.h>
#include <cstdlib>
#include <mutex>

namespace base {

struct Backtrace::Rendered {
  std::once_flag once;
  std::string text;
};

namespace {

struct Walk {
  std::vector<std::uintptr_t>* out;
  std::size_t skip;
};

_Unwind_Reason_Code on_frame(struct _Unwind_Context* ctx, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  int before_insn = 0;
  auto ip = static_cast<std::uintptr_t>(_Unwind_GetIPInfo(ctx, &before_insn));
  if (ip == 0) return _URC_END_OF_STACK;
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  // A return address points after the call; step back into the call so that the line shown is
  // the call's own.
  if (!before_insn) --ip;
  walk->out->push_back(ip);
  // A runaway walk (corrupt stack) must still end.
  return walk->out->size() >= 256 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

void ignore_error(void*, const char*, int) {}

backtrace_state* shared_state() {
  // Created once and never freed: libbacktrace keeps its caches in it for the life of the process.
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/1, ignore_error, nullptr);
  return state;
}

std::string demangle(const char* name) {
  if (name == nullptr) return "<unknown>";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

// One pc can stand for several frames: the inlined calls at that place, innermost first, and
// then the function that holds them.
struct Location {
  std::string function;
  std::string file;
  int line = 0;
};

int on_pcinfo(void* data, std::uintptr_t, const char* filename, int lineno, const char* function) {
  auto* out = static_cast<std::vector<Location>*>(data);
  if (function == nullptr && filename == nullptr) return 0;
  out->push_back(
      {function != nullptr ? function : "", filename != nullptr ? filename : "", lineno});
  return 0;
}

void on_syminfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  if (symname != nullptr) *static_cast<std::string*>(data) = symname;
}

std::string render(const std::vector<std::uintptr_t>& frames) {
  std::string text;
  auto out = std::back_inserter(text);
  backtrace_state* state = shared_state();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::vector<Location> locs;
    std::string symbol;
    if (state != nullptr) {
      backtrace_pcinfo(state, frames[i], on_pcinfo, ignore_error, &locs);
      backtrace_syminfo(state, frames[i], on_syminfo, ignore_error, &symbol);
    }
    // Debug information names functions without their scope; the symbol table has the full
    // name of the outermost one.
    if (locs.empty()) locs.push_back({});
    if (!symbol.empty()) locs.back().function = symbol;
    for (const auto& loc : locs) {
      if (loc.function.empty()) {
        fmt::format_to(out, "{:>4}: {:#x}\n", i, frames[i]);
      } else {
        fmt::format_to(out, "{:>4}: {}\n", i, demangle(loc.function.c_str()));
      }
      if (!loc.file.empty()) fmt::format_to(out, "             at {}:{}\n", loc.file, loc.line);
    }
  }
  return text;
}

}  // namespace

Backtrace Backtrace::capture(std::size_t skip) {
  Backtrace bt;
  bt.frames_.reserve(32);
  Walk walk{&bt.frames_, skip + 1};
  _Unwind_Backtrace(on_frame, &walk);
  bt.rendered_ = std::make_shared<Rendered>();
  return bt;
}

const std::string& Backtrace::text() const {
  static const std::string kEmpty;
  if (frames_.empty() || !rendered_) return kEmpty;
  std::call_once(rendered_->once, [&] { rendered_->text = render(frames_); });
  return rendered_->text;
}

}  // namespace base
