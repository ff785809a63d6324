// `list`: the folder's rows are all built, and aligned, before the first line is printed, so a
// listing either appears whole or not at all.
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/list.h"
#include "cli/output.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"

namespace kestrelle {

CommandResult cmd_list(Runtime& rt, bool long_form, bool recursive, bool paths,
                       const std::string& target) {
  auto core = open_cli_core(rt);
  if (!core) return std::unexpected(core.error());
  if (auto gate = require_account_and_root(*core); !gate) return gate;
  auto listed = resolve_target(*core, target);
  if (!listed) return std::unexpected(listed.error());

  auto files = recursive ? ks::service::get_and_get_children_recursively(*core, listed->id)
                         : ks::service::get_children(*core, listed->id);
  if (!files) return std::unexpected(cli_error_from_ks_err(files.error()));
  // The root is its own parent; taken as its own child it would be listed without end.
  for (auto it = files->begin(); it != files->end(); ++it) {
    if (it->id == it->parent) {
      files->erase(it);
      break;
    }
  }

  auto account = core->keychain.cached_account();
  if (!account) return std::unexpected(cli_error_from_ks_err(account.error()));
  ListContext context;
  context.username = (*account)->username;
  context.long_form = long_form;
  context.paths = paths || recursive;

  const ks::core::Ks& k = *core;
  auto rows = build_list_rows(listed->id, *files, context, [&k](const base::Uuid& id) {
    return or_cli_error(ks::service::get_path_by_id(k, id));
  });
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> lines;
  for (const auto& row : *rows) list_lines(row, context, lines);
  for (const auto& line : lines) print_stdout(line + "\n");
  return {};
}

}  // namespace kestrelle
