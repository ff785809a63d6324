#pragma once
// The command-line grammar.
//
//   kestrelle [group ...] leaf [token ...]
//
// From the root down, "--version" (root only) prints "<path> -- <version>", "--help" prints the
// node's help, a group takes the name of one of its subcommands, and a leaf takes its tokens in
// order: a token that begins with "-" goes to the flags (boolean "--name", "--name=true|false",
// "-n"/"-N"; value flags only as "--name=value"), any other token fills the next positional
// argument, and a positional token beyond the declared ones is refused ("Unexpected argument
// found <token>") before the handler runs. "kestrelle complete
// <shell> <position> <words...>" is the shell's completion callback (completion.h).
#include <span>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/command.h"

namespace kestrelle {

// Parses `args` (the program's own name excluded) against the tree under `root`, runs what they
// select and returns its result; the parser's own answers (help, version, completion) print to
// standard output and succeed, and its refusals are CliErrors with status 1.
CommandResult run_cli(const Command& root, std::span<const std::string> args);

// Walks `tokens` from `node`, whose full command path is `path`.
CommandResult dispatch(const Command& node, const std::string& path,
                       std::span<const std::string> tokens);

// The values of a leaf's inputs from its tokens, or the first refusal.
std::expected<std::vector<InputValue>, CliError> parse_leaf(const Command& leaf,
                                                            std::span<const std::string> tokens);

// Whether `token` is meant for the flag `in`: nothing when it is not; else the value it gives,
// or the refusal of its value.
std::optional<std::expected<InputValue, CliError>> match_flag(const Input& in,
                                                              std::string_view token);

}  // namespace kestrelle
