// The sub-account commands: new, list, export and delete. The client keeps nothing about
// sub-accounts; every command asks the server.
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/input.h"
#include "cli/output.h"
#include "cli/secret_input.h"
#include "ks/model/usage.h"
#include "ks/service/sub_account.h"

namespace kestrelle {
namespace {

// Opens the core and requires an account on it, so each command below ends with that error before
// it asks the service anything.
std::expected<ks::core::Ks, CliError> open_parent(Runtime& rt) {
  auto core = open_cli_core(rt);
  if (!core) return core;
  if (auto gate = require_account(*core); !gate) return std::unexpected(gate.error());
  return core;
}

// Only a bare y or Y agrees; an empty answer or "yes" counts as no.
bool consents(const std::string& answer) { return answer == "y" || answer == "Y"; }

}  // namespace

CommandResult cmd_subaccount_new(Runtime& rt, const std::string& label) {
  auto core = open_parent(rt);
  if (!core) return std::unexpected(core.error());
  auto name = ks::service::create_sub_account(*core, label);
  if (!name) return std::unexpected(cli_error_from_ks_err(name.error()));
  print_stdout(fmt::format("sub-account created: {}\n", *name));
  return {};
}

CommandResult cmd_subaccount_list(Runtime& rt) {
  auto core = open_parent(rt);
  if (!core) return std::unexpected(core.error());
  auto subs = ks::service::list_sub_accounts(*core);
  if (!subs) return std::unexpected(cli_error_from_ks_err(subs.error()));
  // An empty list still prints a line on standard output, so a reader of the tab-separated rows
  // has to expect this one without a tab.
  if (subs->empty()) {
    print_stdout("no sub-accounts.\n");
    return {};
  }
  for (const auto& s : *subs)
    print_stdout(fmt::format("{}\t{}\n", s.username, ks::model::bytes_to_human(s.usage)));
  return {};
}

CommandResult cmd_subaccount_export(Runtime& rt, bool skip_check, bool phrase,
                                    const std::string& username) {
  auto core = open_parent(rt);
  if (!core) return std::unexpected(core.error());
  // A secret about to appear on a screen is worth a question; a file or pipe gets it as is.
  if (stdout_is_terminal() && !skip_check) {
    // The question names the secret by the same flag that picks the export below, so the two must
    // stay in step.
    auto answer = read_stdin_line(
        fmt::format("the {} of '{}' is about to be visible. do you want to proceed? [y/n]: ",
                    phrase ? "account phrase" : "private key", username));
    if (!answer) return std::unexpected(answer.error());
    // Declining is not an error: the command succeeds with nothing exported and, unlike delete,
    // says nothing.
    if (!consents(*answer)) return {};
  }
  if (phrase) {
    auto words = ks::service::export_sub_account_phrase(*core, username);
    if (!words) return std::unexpected(cli_error_from_ks_err(words.error()));
    print_stdout(*words + "\n");
    return {};
  }
  auto key = ks::service::export_sub_account_private_key(*core, username);
  if (!key) return std::unexpected(cli_error_from_ks_err(key.error()));
  // No line break is added, unlike after the phrase, so redirected output holds the key text just
  // as the service returned it.
  print_stdout(*key);
  return {};
}

// Unlike export, this asks even when standard output is not a terminal, so a script has to set
// force or supply the answer on standard input.
CommandResult cmd_subaccount_delete(Runtime& rt, bool force, const std::string& username) {
  auto core = open_parent(rt);
  if (!core) return std::unexpected(core.error());
  if (!force) {
    auto answer = read_stdin_line(fmt::format(
        "are you sure you want to delete '{}' and the files it owns? [y/n]: ", username));
    // A failed read ends the command before the deletion, so it is not taken as consent.
    if (!answer) return std::unexpected(answer.error());
    if (!consents(*answer)) {
      print_stdout("aborted.\n");
      return {};
    }
  }
  return or_cli_error(ks::service::delete_sub_account(*core, username));
}

}  // namespace kestrelle
