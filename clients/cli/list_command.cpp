// `list`: the folder's rows are all built, and aligned, before the first line is printed, so a
// listing either appears whole or not at all.
#include <unistd.h>

#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/list.h"
#include "cli/output.h"
#include "cli/style.h"
#include "ks/service/files.h"
#include "ks/tree/tree.h"

namespace kestrelle {

CommandResult cmd_list(Runtime& rt, bool long_form, bool recursive, bool paths,
                       const std::string& target) {
  auto core = open_cli_core(rt);
  if (!core) return std::unexpected(core.error());
  if (auto gate = require_account_and_root(*core); !gate) return gate;
  auto listed = resolve_target(*core, target);
  if (!listed) return std::unexpected(listed.error());

  // One view of the tree gives the files and their paths together.
  auto listed_files = ks::service::list_with_paths(*core, listed->id, recursive);
  if (!listed_files) return std::unexpected(cli_error_from_ks_err(listed_files.error()));
  // Names come from other users too: on a terminal their control characters and direction
  // overrides are shown escaped, so that a name cannot drive the terminal; a pipe gets the bytes.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const auto shown = [terminal](std::string& text) {
    if (terminal) text = terminal_safe(text);
  };
  std::vector<ks::tree::File> files;
  ks::tree::IdMap<std::string> path_by_id;
  files.reserve(listed_files->size());
  for (auto& entry : *listed_files) {
    // The root is its own parent; taken as its own child it would be listed without end.
    if (entry.file.id == entry.file.parent) continue;
    shown(entry.file.name);
    shown(entry.path);
    for (auto& share : entry.file.shares) {
      shown(share.shared_by);
      shown(share.shared_with);
    }
    path_by_id.insert_or_assign(entry.file.id, std::move(entry.path));
    files.push_back(std::move(entry.file));
  }

  auto account = core->keychain.cached_account();
  if (!account) return std::unexpected(cli_error_from_ks_err(account.error()));
  ListContext context;
  context.username = (*account)->username;
  context.long_form = long_form;
  context.paths = paths || recursive;

  auto rows = build_list_rows(
      listed->id, files, context,
      [&path_by_id](const base::Uuid& id) -> std::expected<std::string, CliError> {
        return path_by_id.at(id);
      });
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> lines;
  for (const auto& row : *rows) list_lines(row, context, lines);
  for (const auto& line : lines) print_stdout(line + "\n");
  return {};
}

}  // namespace kestrelle
