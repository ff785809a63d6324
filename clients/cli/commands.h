#pragma once
// The bodies of the leaf commands and the completers that look into the core, one declaration
// each, with the values the command tree hands them in declared order. A body runs on the
// runtime of its command (runner.h); `print_search_results` alone runs without one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "cli/cli_error.h"
#include "cli/command.h"
#include "cli/editor.h"
#include "ks/runtime/runtime.h"

namespace kestrelle {

// Every command runs on the core's executor.
using ks::runtime::Runtime;
using ks::runtime::RuntimeOptions;

using Path = std::filesystem::path;

CommandResult cmd_account_new(Runtime& rt, const std::string& username, const std::string& api_url);
CommandResult cmd_account_import(Runtime& rt, const std::string& api_url);
CommandResult cmd_account_export(Runtime& rt, bool skip_check, bool phrase);
CommandResult cmd_account_subscribe(Runtime& rt);
CommandResult cmd_account_billing(Runtime& rt);
CommandResult cmd_account_unsubscribe(Runtime& rt);
CommandResult cmd_account_status(Runtime& rt);

CommandResult cmd_import(Runtime& rt, const Path& disk_path, const std::string& dest);
CommandResult cmd_export(Runtime& rt, const std::string& target, const Path& dest, bool force,
                         bool contents);

CommandResult cmd_debug_validate(Runtime& rt);
CommandResult cmd_debug_info(Runtime& rt, const std::string& target);
CommandResult cmd_debug_whoami(Runtime& rt);
CommandResult cmd_debug_whereami(Runtime& rt);
CommandResult cmd_debug_debuginfo(Runtime& rt);

CommandResult cmd_delete(Runtime& rt, bool force, const std::string& target);
CommandResult cmd_duplicate(Runtime& rt, const std::string& target);
CommandResult cmd_edit(Runtime& rt, const Editor& editor, const std::string& target);
CommandResult cmd_fs(Runtime& rt);
CommandResult cmd_list(Runtime& rt, bool long_form, bool recursive, bool paths,
                       const std::string& target);
CommandResult cmd_move(Runtime& rt, const std::string& src_target, const std::string& dest);
CommandResult cmd_new(Runtime& rt, const std::string& path);
CommandResult cmd_cat(Runtime& rt, const std::string& target);
CommandResult cmd_write(Runtime& rt, const std::string& target, bool append,
                        const std::optional<Path>& base);
CommandResult cmd_rename(Runtime& rt, const std::string& target, const std::string& new_name);

CommandResult cmd_share_new(Runtime& rt, const std::string& target, const std::string& username,
                            bool read_only);
CommandResult cmd_share_remove(Runtime& rt, const std::string& target, const std::string& username);
CommandResult cmd_share_pending(Runtime& rt);
CommandResult cmd_share_accept(Runtime& rt, const base::Uuid& pending_share_id,
                               const std::string& target);
CommandResult cmd_share_delete(Runtime& rt, const base::Uuid& share_id);

CommandResult cmd_subaccount_new(Runtime& rt, const std::string& label);
CommandResult cmd_subaccount_list(Runtime& rt);
CommandResult cmd_subaccount_export(Runtime& rt, bool skip_check, bool phrase,
                                    const std::string& username);
CommandResult cmd_subaccount_delete(Runtime& rt, bool force, const std::string& username);

// Runs on the calling thread: path search has blocking entry points of its own.
CommandResult print_search_results(const std::string& query);

CommandResult cmd_migrate_bear(Runtime& rt, const Path& disk_path);
CommandResult cmd_sync(Runtime& rt);

// Which files a target completer offers.
enum class TargetFilter { AnyFile, FoldersOnly };

// Each starts the core on a runtime of its own and only reads.
Candidates complete_target(std::string_view partial, TargetFilter filter);
Candidates complete_known_usernames(std::string_view partial);
Candidates complete_pending_share_ids(std::string_view partial);

}  // namespace kestrelle
