#pragma once
// The kestrelle command tree and the program's entry into it.
#include <span>
#include <string>

#include "cli/cli_error.h"
#include "cli/command.h"

namespace kestrelle {

// Every command with its help text, inputs, completers and handler.
Command build_kestrelle_tree();

// Parses `args` (the program's name excluded) against the tree, runs the chosen command and
// returns its result.
CommandResult build_cli(std::span<const std::string> args);

}  // namespace kestrelle
