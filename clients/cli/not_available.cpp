// The one list of what this build does not do yet. Each entry is a body or completer of
// commands.h that answers with not_available(); the work that brings a body deletes its entry
// here (and its name from the list below) and defines the function in its own file.
#include "cli/not_available.h"

#include <optional>

#include "cli/commands.h"

namespace kestrelle {

CliError not_available(std::string_view name) {
  return cli_error(std::string(name) + " is not available in this build yet");
}

const std::vector<std::string>& not_available_names() {
  static const std::vector<std::string> names = {};
  return names;
}

}  // namespace kestrelle
