#pragma once
// The panic path: a broken invariant ends the process with status 101 after telling the user
// why. The core installs a hook here that writes its panic report into the data directory first.
#include <functional>
#include <string_view>

namespace kestrelle {

inline constexpr int kPanicStatus = 101;

// Writes "kestrelle panicked: <message>" to standard error (ignoring any failure to do so),
// runs the hook once and ends the process with kPanicStatus.
[[noreturn]] void panic(std::string_view message);

// Replaces the hook run by panic() before the process ends. A panic inside the hook does not run
// it again.
void set_panic_hook(std::function<void(std::string_view message)> hook);

// Routes std::terminate (an escaped exception, a broken noexcept) and abort() into the panic
// path, so that every crash of the program ends with the same status.
void install_panic_handlers();

}  // namespace kestrelle
