#pragma once
// Between a leaf's handler and the end of the process: each command's body runs on a runtime of
// its own, and the final result becomes the exit status.
#include <functional>

#include "cli/cli_error.h"
#include "ks/runtime/runtime.h"

namespace kestrelle {

// Every command runs on the core's executor.
using ks::runtime::Runtime;
using ks::runtime::RuntimeOptions;

using Body = std::function<CommandResult(Runtime&)>;

// Builds a fresh runtime, runs `body` on the calling thread with it, shuts the runtime down
// (tasks the body left behind are dropped) and returns the body's result. A runtime that cannot
// be built is a panic: "Failed building the Runtime: <reason>".
CommandResult run_command(const Body& body, Runtime::Options options = {});

// Exits with 0 on success; otherwise writes the message and a line feed to standard error and
// exits with the error's status.
[[noreturn]] void exit_with_result(const CommandResult& result);

}  // namespace kestrelle
