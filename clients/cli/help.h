#pragma once
// The help text of a command node, shown by --help on standard output and, for a group given
// without a subcommand, as the error on standard error. It has no final line feed.
#include <string>
#include <string_view>

#include "cli/command.h"

namespace kestrelle {

// `path` is the node's full command path, e.g. "kestrelle account".
std::string render_help(const Command& node, std::string_view path);

}  // namespace kestrelle
