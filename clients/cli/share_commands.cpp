// The share commands: share new and share remove give and take back another user's access to
// a file; share pending, accept and delete handle what others shared with this account. All of
// them change the local tree only; the next sync carries the change to the server.
#include <fmt/format.h>

#include <algorithm>

#include "base/debug.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/output.h"
#include "cli/panic.h"
#include "cli/share_table.h"
#include "ks/service/files.h"
#include "ks/service/share.h"

namespace kestrelle {
namespace {

// First step of the share commands below: the core is handed on only after the account and root
// check has passed. When that check fails, the core just opened is destroyed on return and only
// the error travels on.
std::expected<ks::core::Ks, CliError> open_share_core(Runtime& rt) {
  auto core = open_cli_core(rt);
  if (!core) return core;
  if (auto gate = require_account_and_root(*core); !gate) return std::unexpected(gate.error());
  return core;
}

// The pending share with this id, or "Could not find {} in pending shares".
std::expected<ks::tree::File, CliError> find_pending_share(const ks::core::Ks& core,
                                                           const base::Uuid& id) {
  auto pending = ks::service::get_pending_shares(core);
  if (!pending) return std::unexpected(cli_error_from_ks_err(pending.error()));
  auto it = std::find_if(pending->begin(), pending->end(),
                         [&](const ks::tree::File& f) { return f.id == id; });
  if (it == pending->end())
    return std::unexpected(
        cli_error(fmt::format("Could not find {} in pending shares", id.to_string())));
  // The vector is local and ends here, so the match is moved out of it instead of copied.
  return std::move(*it);
}

// Runs a completer's body on a runtime of its own, released before the candidates return.
template <class Body>
Candidates with_completion_runtime(Body&& body) {
  // Completers receive only the typed text, so the runtime is built here. The panic must not
  // return, because the next step dereferences `rt`.
  auto rt = Runtime::build();
  if (!rt) panic("Failed building the Runtime: " + rt.error());
  Candidates out = body(**rt);
  // The arrow reaches the owning pointer inside the expected, so this frees the Runtime itself.
  // The core that the body opened was local to it and is already gone, and `out` holds plain
  // results, so nothing still needs the runtime.
  rt->reset();
  return out;
}

}  // namespace

// Each step returns its own error at once, so "done!" is printed only after share_file has
// succeeded.
CommandResult cmd_share_new(Runtime& rt, const std::string& target, const std::string& username,
                            bool read_only) {
  auto core = open_share_core(rt);
  if (!core) return std::unexpected(core.error());
  auto file = resolve_target(*core, target);
  if (!file) return std::unexpected(file.error());
  const auto mode = read_only ? ks::tree::ShareMode::Read : ks::tree::ShareMode::Write;
  if (auto r = or_cli_error(ks::service::share_file(*core, file->id, username, mode)); !r)
    return r;
  print_stdout(
      fmt::format("done!\nfile '{}' will be shared next time you sync.\n", file->id.to_string()));
  return {};
}

// Same order as cmd_share_new: core, target, change, message. No mode is asked for, and the
// message names the user too, since a file can list several shares.
CommandResult cmd_share_remove(Runtime& rt, const std::string& target,
                               const std::string& username) {
  auto core = open_share_core(rt);
  if (!core) return std::unexpected(core.error());
  auto file = resolve_target(*core, target);
  if (!file) return std::unexpected(file.error());
  if (auto r = or_cli_error(ks::service::unshare_file(*core, file->id, username)); !r) return r;
  print_stdout(fmt::format("done!\nfile '{}' will stop being shared with '{}' next time you sync.\n",
                           file->id.to_string(), username));
  return {};
}

CommandResult cmd_share_pending(Runtime& rt) {
  auto core = open_share_core(rt);
  if (!core) return std::unexpected(core.error());
  auto pending = ks::service::get_pending_shares(*core);
  if (!pending) return std::unexpected(cli_error_from_ks_err(pending.error()));
  std::vector<PendingShareRow> rows;
  rows.reserve(pending->size());
  for (const auto& f : *pending) rows.push_back(pending_share_row(f));
  // With no rows the table would be a bare header and separator, so a sentence is printed instead.
  if (rows.empty()) {
    print_stdout("no pending shares.\n");
    return {};
  }
  // The table already ends in a newline; the added one leaves an empty line below the last row.
  print_stdout(pending_shares_table(sorted_pending_rows(std::move(rows))) + "\n");
  return {};
}

// The pending id is looked up before the folder, so when both are wrong the id is the one
// reported.
CommandResult cmd_share_accept(Runtime& rt, const base::Uuid& pending_share_id,
                               const std::string& target) {
  auto core = open_share_core(rt);
  if (!core) return std::unexpected(core.error());
  auto shared = find_pending_share(*core, pending_share_id);
  if (!shared) return std::unexpected(shared.error());
  auto folder = resolve_target(*core, target);
  if (!folder) return std::unexpected(folder.error());
  // Accepting means creating a link: a new file in the chosen folder that carries the shared
  // file's name and holds its id. A pending "plans" accepted into /work becomes the link
  // /work/plans.
  auto link = ks::service::create_file(*core, shared->name, folder->id,
                                       ks::model::file_type::Link{shared->id});
  if (!link) return std::unexpected(cli_error(base::debug_string(link.error())));
  return {};
}

CommandResult cmd_share_delete(Runtime& rt, const base::Uuid& share_id) {
  auto core = open_share_core(rt);
  if (!core) return std::unexpected(core.error());
  // The file found is not used further. The lookup makes an id that is not pending end in the
  // "Could not find" error before reject_share is reached.
  auto shared = find_pending_share(*core, share_id);
  if (!shared) return std::unexpected(shared.error());
  return or_cli_error(ks::service::reject_share(*core, share_id));
}

// Opens the core without the account and root check that the commands make; a failure goes back in
// the result and nothing is printed here. The comparison is byte by byte, so case matters, and an
// empty `partial` matches every name.
Candidates complete_known_usernames(std::string_view partial) {
  return with_completion_runtime([&](Runtime& rt) -> Candidates {
    auto core = open_cli_core(rt);
    if (!core) return std::unexpected(core.error());
    std::vector<std::string> out;
    for (auto& name : ks::service::known_usernames(*core))
      if (std::string_view(name).starts_with(partial)) out.push_back(std::move(name));
    return out;
  });
}

// Ids are compared in their text form, hyphens included: "5d2ab3a1-7" matches
// 5d2ab3a1-7c4e-4e6f-9b0a-0123456789ab, while "5d2ab3a17" does not.
Candidates complete_pending_share_ids(std::string_view partial) {
  return with_completion_runtime([&](Runtime& rt) -> Candidates {
    auto core = open_cli_core(rt);
    if (!core) return std::unexpected(core.error());
    auto pending = ks::service::get_pending_shares(*core);
    if (!pending) return std::unexpected(cli_error_from_ks_err(pending.error()));
    std::vector<std::string> out;
    for (const auto& f : *pending) {
      std::string id = f.id.to_string();
      if (std::string_view(id).starts_with(partial)) out.push_back(std::move(id));
    }
    return out;
  });
}

}  // namespace kestrelle
