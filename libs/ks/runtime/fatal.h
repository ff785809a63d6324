#pragma once
// The panic path: a broken invariant ends the process through fatal(), which runs the process's
// panic hook (logging installs one that writes a panic report into the data directory) and then
// exits with kPanicExitStatus. Escaped exceptions and broken noexcept promises (std::terminate)
// take the same path once install_terminate_handler() ran. The reports themselves are
// ks/diag/panic.h.
//
//   if (!parent) ks::runtime::fatal("parent chain broken");
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace ks::runtime {

inline constexpr int kPanicExitStatus = 101;

struct PanicLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct PanicInfo {
  std::optional<PanicLocation> location;  // absent for a terminate whose origin is unknown
  std::optional<std::string> payload;     // absent when what failed carried no text
};

// "panicked at f.cpp:12:5:\ntext"; without a text it ends after the location.
std::string panic_description(const PanicInfo& info);
// "f.cpp:12:5: text"; without a text it ends in ": ".
std::string panic_headline(const PanicInfo& info);

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the hook (an empty one restores the default report on standard error).
void set_panic_hook(PanicHook hook);

// Runs the hook on the calling thread, then ends the process with kPanicExitStatus. A panic
// inside the hook skips the hook and ends the process at once.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location loc = std::source_location::current());
[[noreturn]] void fatal(const PanicInfo& info);

// Sends std::terminate into fatal(), with the exception's what() as the text when there is one.
void install_terminate_handler();

}  // namespace ks::runtime
