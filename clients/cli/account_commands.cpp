// account new, import and export: the ways a data directory gets its account, and the way to
// see its secret again.
#include <unistd.h>

#include <string>

#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/input.h"
#include "cli/output.h"
#include "cli/secret_input.h"
#include "cli/text.h"
#include "ks/service/account.h"

namespace kestrelle {
namespace {

CommandResult import_key_or_phrase(const ks::core::Ks& core, std::string_view text,
                                   const std::string& api_url) {
  print_stdout("importing account...\n");
  auto account = ks::service::import_account(core, text, api_url);
  if (!account) return std::unexpected(cli_error_from_ks_err(account.error()));
  print_stdout("account imported! next, try to sync by running: kestrelle sync\n");
  return {};
}

}  // namespace

CommandResult cmd_account_new(Runtime& rt, const std::string& username,
                              const std::string& api_url) {
  auto core = open_cli_core(rt);
  if (!core) return std::unexpected(core.error());
  print_stdout("generating keys and checking for username availability...\n");
  const bool signed_in_before = core->keychain.cached_account().has_value();
  auto account = ks::service::create_account(*core, username, api_url, true);
  if (!account) {
    // Registered and stored, then the welcome documents or their sync failed: the account is
    // there (a second run would say so), and what was not synced goes with the next sync. The
    // service signs in only after its commit, so a signed-in core is a committed account; one
    // signed in before, or by another process meanwhile (AccountExists), is not this one.
    const bool created = !signed_in_before &&
                         account.error().kind().tag() != ks::KsErrTag::AccountExists &&
                         core->keychain.cached_account().has_value();
    if (!created) return std::unexpected(cli_error_from_ks_err(account.error()));
    print_stdout("account created!\n");
    print_stderr("warning: the welcome documents were not synced (" +
                 cli_error_from_ks_err(account.error()).msg + "); run kestrelle sync to finish\n");
    return {};
  }
  print_stdout("account created!\n");
  return {};
}

CommandResult cmd_account_import(Runtime& rt, const std::string& api_url) {
  auto core = open_cli_core(rt);
  if (!core) return std::unexpected(core.error());
  if (!stdin_is_terminal()) {
    // Redirected input: one line, no clipboard, no prompt; the rest of the input stays unread.
    auto line = read_line_from(STDIN_FILENO);
    if (!line) return std::unexpected(line.error());
    return import_key_or_phrase(*core, trim_white_space(*line), api_url);
  }
  if (auto clip = read_clipboard()) {
    print_stdout("trying clipboard...\n");
    // Whatever went wrong with the clipboard's text, only the typed one may end the command.
    if (import_key_or_phrase(*core, *clip, api_url)) return {};
    print_stdout("clipboard did not contain a valid key.\n");
  }
  // Nothing of the secret shows while it is typed, not even its length.
  auto line = read_secret_from_terminal("paste your account key or phrase: ");
  if (!line) return std::unexpected(line.error());
  return import_key_or_phrase(*core, trim_white_space(*line), api_url);
}

CommandResult cmd_account_export(Runtime& rt, bool skip_check, bool phrase) {
  auto core = open_cli_core(rt);
  if (!core) return std::unexpected(core.error());
  if (auto gate = require_account(*core); !gate) return gate;
  // Only a secret about to appear on a screen is worth a question; a file or pipe gets it as is.
  if (stdout_is_terminal() && !skip_check) {
    auto answer = read_stdin_line(
        phrase ? "your account phrase is about to be visible. do you want to proceed? [y/n]: "
               : "your private key is about to be visible. do you want to proceed? [y/n]: ");
    if (!answer) return std::unexpected(answer.error());
    if (*answer != "y" && *answer != "Y") return {};
  }
  if (phrase) {
    auto words = ks::service::export_account_phrase(*core);
    if (!words) return std::unexpected(cli_error_from_ks_err(words.error()));
    std::string text;
    for (auto w : *words) {
      if (!text.empty()) text += ' ';
      text += w;
    }
    print_stdout(text + "\n");
    return {};
  }
  auto key = ks::service::export_account_private_key(*core);
  if (!key) return std::unexpected(cli_error_from_ks_err(key.error()));
  print_stdout(*key);
  return {};
}

}  // namespace kestrelle
