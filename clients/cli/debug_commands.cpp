// The investigative commands: debug validate, info, whoami, whereami and debuginfo. None of them
// changes the tree; all but debuginfo need an account.
#include <fmt/format.h>

#include "base/debug.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/output.h"
#include "ks/service/debug_info.h"
#include "ks/service/integrity.h"
#include "ks/service/record_check.h"

namespace kestrelle {
namespace {

std::expected<ks::core::Ks, CliError> open_with_account(Runtime& rt) {
  auto core = open_cli_core(rt);
  if (!core) return core;
  if (auto gate = require_account(*core); !gate) return std::unexpected(gate.error());
  return core;
}

}  // namespace

CommandResult cmd_debug_validate(Runtime& rt) {
  auto core = open_with_account(rt);
  if (!core) return std::unexpected(core.error());
  // Damaged records first, each by itself: a flipped bit can leave a tree that passes every rule
  // (a root that lost its parent lists as empty), so the rules alone would report success.
  auto damage = ks::service::find_damaged_records(*core);
  if (!damage) return fail("validating: " + base::debug_string(damage.error()));
  for (const auto& d : *damage) print_stderr(base::debug_pretty(d) + "\n");
  auto warnings = ks::service::test_repo_integrity(*core, true);
  if (!warnings) return fail("validating: " + base::debug_string(warnings.error()));
  const std::size_t found = damage->size() + warnings->size();
  if (found == 0) return {};
  for (const auto& w : *warnings) print_stderr(base::debug_pretty(w) + "\n");
  return fail(fmt::format("{} warnings found", found));
}

CommandResult cmd_debug_info(Runtime& rt, const std::string& target) {
  auto core = open_with_account(rt);
  if (!core) return std::unexpected(core.error());
  auto file = resolve_target(*core, target);
  if (!file) return std::unexpected(file.error());
  print_stdout(base::debug_pretty(*file) + "\n");
  return {};
}

CommandResult cmd_debug_whoami(Runtime& rt) {
  auto core = open_with_account(rt);
  if (!core) return std::unexpected(core.error());
  auto account = core->keychain.cached_account();
  if (!account) return std::unexpected(cli_error_from_ks_err(account.error()));
  print_stdout((*account)->username + "\n");
  return {};
}

CommandResult cmd_debug_whereami(Runtime& rt) {
  auto core = open_with_account(rt);
  if (!core) return std::unexpected(core.error());
  auto account = core->keychain.cached_account();
  if (!account) return std::unexpected(cli_error_from_ks_err(account.error()));
  print_stdout(fmt::format("Server: {}\n", (*account)->api_url));
  print_stdout(fmt::format("Core: {}\n", core->config.writeable_path));
  return {};
}

CommandResult cmd_debug_debuginfo(Runtime& rt) {
  auto core = open_cli_core(rt, /*status=*/true);  // the record carries the status
  if (!core) return std::unexpected(core.error());
  print_stdout(ks::service::debug_info_pretty_json(ks::service::debug_info(*core, true)) + "\n");
  return {};
}

}  // namespace kestrelle
