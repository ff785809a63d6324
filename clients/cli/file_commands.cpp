// The commands that change the tree: new, delete, rename, move and duplicate. Each change stays
// local until the next sync pushes it.
#include <fmt/format.h>
#include <unistd.h>

#include "base/uuid.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/input.h"
#include "cli/output.h"
#include "cli/style.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"

namespace kestrelle {
namespace {

// Opens the core and passes the account-and-root gate, as every file command begins.
std::expected<ks::core::Ks, CliError> open_gated(Runtime& rt) {
  auto core = open_cli_core(rt);
  if (!core) return core;
  if (auto gate = require_account_and_root(*core); !gate) return std::unexpected(gate.error());
  return core;
}

}  // namespace

CommandResult cmd_new(Runtime& rt, const std::string& path) {
  auto core = open_gated(rt);
  if (!core) return std::unexpected(core.error());
  // The path is taken as typed, untrimmed; only a whole id is refused (a name of eight hex
  // digits is an ordinary name here).
  if (base::Uuid::parse(path)) return fail("cannot create a file using ids");
  // A file already there, of whatever kind, is success and nothing is written. The lookup is
  // made inside the write transaction, after other processes' writes are read: a path another
  // process made just before is found there, and the path is resolved once, not once to look
  // and again to create.
  auto made = ks::service::find_or_create_at_path(*core, path);
  if (!made) return std::unexpected(cli_error_from_ks_err(made.error()));
  return {};
}

CommandResult cmd_delete(Runtime& rt, bool force, const std::string& target) {
  auto core = open_gated(rt);
  if (!core) return std::unexpected(core.error());
  auto file = resolve_target(*core, target);
  if (!file) return std::unexpected(file.error());
  if (!force) {
    std::string phrase = fmt::format("delete '{}'", target);
    if (ks::model::is_folder(file->file_type)) {
      // The listing holds the folder itself too; a failed count leaves the question plain.
      if (auto all = ks::service::get_and_get_children_recursively(*core, file->id)) {
        std::size_t d = all->empty() ? 0 : all->size() - 1;
        if (d == 1) phrase = fmt::format("{} and its 1 child", phrase);
        if (d > 1) phrase = fmt::format("{} and its {} children", phrase, d);
      }
    }
    auto answer = read_stdin_line(fmt::format("are you sure you want to {}? [y/n]: ", phrase));
    if (!answer) return std::unexpected(answer.error());
    if (*answer != "y" && *answer != "Y") {
      print_stdout("aborted.\n");
      return {};
    }
  }
  return or_cli_error(ks::service::delete_file(*core, file->id));
}

CommandResult cmd_rename(Runtime& rt, const std::string& target, const std::string& new_name) {
  auto core = open_gated(rt);
  if (!core) return std::unexpected(core.error());
  auto file = resolve_target(*core, target);
  if (!file) return std::unexpected(file.error());
  return or_cli_error(ks::service::rename_file(*core, file->id, new_name));
}

CommandResult cmd_move(Runtime& rt, const std::string& src_target, const std::string& dest) {
  auto core = open_gated(rt);
  if (!core) return std::unexpected(core.error());
  // The source first, so that when both are wrong the message names the source.
  auto file = resolve_target(*core, src_target);
  if (!file) return std::unexpected(file.error());
  auto parent = resolve_target(*core, dest);
  if (!parent) return std::unexpected(parent.error());
  return or_cli_error(ks::service::move_file(*core, file->id, parent->id));
}

CommandResult cmd_duplicate(Runtime& rt, const std::string& target) {
  auto core = open_gated(rt);
  if (!core) return std::unexpected(core.error());
  auto file = resolve_target(*core, target);
  if (!file) return std::unexpected(file.error());
  auto copy = ks::service::duplicate_file(*core, file->id);
  if (!copy) return std::unexpected(cli_error_from_ks_err(copy.error()));
  auto path = ks::service::get_path_by_id(*core, copy->id);
  if (!path) return std::unexpected(cli_error_from_ks_err(path.error()));
  // On a terminal the path's control characters and direction overrides are shown escaped.
  print_stdout(fmt::format("duplicated to {}\n",
                           ::isatty(STDOUT_FILENO) == 1 ? terminal_safe(*path) : *path));
  return {};
}

}  // namespace kestrelle
