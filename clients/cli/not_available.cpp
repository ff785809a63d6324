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
  static const std::vector<std::string> names = {
      "share new",
      "share remove",
      "share pending",
      "share accept",
      "share delete",
      "complete_known_usernames",
      "complete_pending_share_ids",
  };
  return names;
}

CommandResult cmd_share_new(Runtime&, const std::string&, const std::string&, bool) {
  return std::unexpected(not_available("share new"));
}
CommandResult cmd_share_remove(Runtime&, const std::string&, const std::string&) {
  return std::unexpected(not_available("share remove"));
}
CommandResult cmd_share_pending(Runtime&) {
  return std::unexpected(not_available("share pending"));
}
CommandResult cmd_share_accept(Runtime&, const base::Uuid&, const std::string&) {
  return std::unexpected(not_available("share accept"));
}
CommandResult cmd_share_delete(Runtime&, const base::Uuid&) {
  return std::unexpected(not_available("share delete"));
}
Candidates complete_known_usernames(std::string_view) {
  return std::unexpected(not_available("complete_known_usernames"));
}
Candidates complete_pending_share_ids(std::string_view) {
  return std::unexpected(not_available("complete_pending_share_ids"));
}

}  // namespace kestrelle
