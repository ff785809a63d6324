#pragma once
// The program's panic path is the core's (ks/diag/panic.h): a broken invariant ends the
// process with status 101 through ks::runtime::fatal, which runs the process's panic hook. Once
// a command has started the core, that hook writes a panic report into the data directory;
// before, the report is the one line on standard error.
#include <source_location>
#include <string_view>

#include "ks/diag/panic.h"

namespace kestrelle {

inline constexpr int kPanicStatus = ks::runtime::kPanicExitStatus;

[[noreturn]] inline void panic(std::string_view message,
                               std::source_location loc = std::source_location::current()) {
  ks::runtime::fatal(message, loc);
}

// Routes std::terminate (an escaped exception, a broken noexcept) into the panic path, and
// abort() into the same exit status, so that every crash of the program ends alike.
void install_panic_handlers();

}  // namespace kestrelle
