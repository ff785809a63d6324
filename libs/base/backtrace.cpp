#include "base/backtrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <unwind.h>

#include <cstdlib>
#include <fmt/format.h>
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
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, ignore_error, nullptr);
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

struct Frame {
  std::string* text;
  std::size_t index;
  bool any = false;
};

int on_pcinfo(void* data, std::uintptr_t, const char* filename, int lineno, const char* function) {
  auto* fr = static_cast<Frame*>(data);
  if (function == nullptr && filename == nullptr) return 0;
  fmt::format_to(std::back_inserter(*fr->text), "{:>4}: {}\n", fr->index, demangle(function));
  if (filename != nullptr) {
    fmt::format_to(std::back_inserter(*fr->text), "             at {}:{}\n", filename, lineno);
  }
  fr->any = true;
  return 0;
}

void on_syminfo(void* data, std::uintptr_t pc, const char* symname, std::uintptr_t, std::uintptr_t) {
  auto* fr = static_cast<Frame*>(data);
  fr->any = true;
  if (symname != nullptr) {
    fmt::format_to(std::back_inserter(*fr->text), "{:>4}: {}\n", fr->index, demangle(symname));
  } else {
    fmt::format_to(std::back_inserter(*fr->text), "{:>4}: {:#x}\n", fr->index, pc);
  }
}

std::string render(const std::vector<std::uintptr_t>& frames) {
  std::string text;
  backtrace_state* state = shared_state();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Frame fr{&text, i};
    if (state != nullptr) {
      backtrace_pcinfo(state, frames[i], on_pcinfo, ignore_error, &fr);
      if (!fr.any) backtrace_syminfo(state, frames[i], on_syminfo, ignore_error, &fr);
      if (!fr.any) on_syminfo(&fr, frames[i], nullptr, 0, 0);
    } else {
      on_syminfo(&fr, frames[i], nullptr, 0, 0);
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
