#pragma once
// Commands whose bodies this build does not have yet answer with one clear error.
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"

namespace kestrelle {

// "<name> is not available in this build yet", status 1.
CliError not_available(std::string_view name);

// The commands (by path under the root, e.g. "account new") and completers still missing, in the
// order not_available.cpp defines them. Later work removes entries as bodies arrive.
const std::vector<std::string>& not_available_names();

}  // namespace kestrelle
