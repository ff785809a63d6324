/*
 * Declares the command line as one tree of groups and leaves, where each leaf couples its inputs,
 * their completers and a handler. Building the tree runs no command: the handlers and completers
 * are stored as callables and run later, once run_cli has been given the arguments or a completion
 * is asked for. A typical handler copies its inputs out of ParsedArgs into locals and then passes
 * run_command a callable that takes a Runtime and calls the matching cmd_ function. The
 * completions and search handlers return their result without going through run_command. The tree
 * is built on the first call of build_cli and shared by later calls.
 */
#include "cli/tree.h"

#include <utility>

#include "cli/commands.h"
#include "cli/completion.h"
#include "cli/output.h"
#include "cli/parser.h"
#include "cli/runner.h"
#include "cli/settings.h"
#include "cli/text.h"

namespace kestrelle {
namespace {

// The returned lambda captures nothing, so it can be stored in the tree and called long after this
// function has returned. The lookup happens on each call with the prefix typed so far, not while
// the tree is built.
Completer targets_any() {
  return [](std::string_view p) { return complete_target(p, TargetFilter::AnyFile); };
}
// Used where the input names a place to put or list things. The filter shapes only the
// suggestions: the handlers pass on whatever text was typed, so a command cannot rely on its
// target being a folder because of this completer.
Completer targets_folders() {
  return [](std::string_view p) { return complete_target(p, TargetFilter::FoldersOnly); };
}
Completer user_names() {
  return [](std::string_view p) { return complete_known_usernames(p); };
}
// Suggests ids for the two inputs declared with id_arg, in share accept and share delete, whose
// handlers read them back as a Uuid.
Completer pending_shares() {
  return [](std::string_view p) { return complete_pending_share_ids(p); };
}
// The return type is spelled out so that the result of complete_editor is converted to Candidates
// inside the lambda, whatever type deduction would have picked. The shell completer in
// completions_leaf does the same.
Completer editors() {
  return [](std::string_view p) -> Candidates { return complete_editor(p); };
}

// Built at run time because the default address is spliced into the text, so changing
// kDefaultApiUrl changes the help with it. The std::string around the constant is what makes the +
// a string concatenation, as a literal cannot be added to a literal or a view here. The order
// described in the text has to be kept in step with resolve_api_url by hand.
std::string api_url_help() {
  return "location of the kestrelle server you're trying to use. If not provided will check the "
         "API_URL env var, and then fall back to " +
         std::string(kDefaultApiUrl);
}

// These two texts are shared by account export and subaccount export, so an edit here changes the
// help of both commands.
const char kSkipCheckHelp[] = "don't ask for confirmation to reveal the secret";
const char kPhraseHelp[] = "export the 24-word account phrase instead of the compact account key";

// Turns the shell argument into a script by lowercasing it first, so "ZSH" is looked up as "zsh".
// A name with no script ends in a failed result and prints nothing to standard output, which
// matters because that output is meant to be read by a shell.
CommandResult print_completions(const ParsedArgs& a) {
  auto script = completion_script(ascii_lower(a.text("shell")));
  // The shells are listed by hand in this message, while the input's choices come from kShells.
  // Adding a shell means changing both places, besides giving completion_script something to
  // return for it.
  if (!script) return fail("unsuppored shell, choices are bash, zsh, and fish");
  print_stdout(*script);
  return {};
}

// In each leaf the name given to text_arg, text_flag or bool_flag is the key the handler uses to
// read the value. The compiler does not link the two strings, so renaming an input means renaming
// it in its handler too.
Command account_group() {
  return group(
      "account", "account management commands",
      {
          leaf("new", std::nullopt,
               {text_arg("username", "your desired username."),
                text_flag("api_url", api_url_help())},
               [](const ParsedArgs& a) {
                 // Values are copied into locals before run_command, and the inner lambda captures
                 // those locals by reference. They live only until this handler returns, so the
                 // lambda must be called before run_command returns and must not be kept for
                 // later. The other handlers with inputs follow the same pattern.
                 std::string username = a.text("username");
                 // A given api_url wins, otherwise the resolved one is used. The argument of
                 // value_or is evaluated in either case, so resolve_api_url() runs even when the
                 // flag is present and its result is then dropped.
                 std::string url = a.opt_text("api_url").value_or(resolve_api_url());
                 return run_command(
                     [&](Runtime& rt) { return cmd_account_new(rt, username, url); });
               }),
          leaf("import", "import an existing account from a key or phrase",
               {text_flag("api_url", api_url_help())},
               [](const ParsedArgs& a) {
                 std::string url = a.opt_text("api_url").value_or(resolve_api_url());
                 return run_command([&](Runtime& rt) { return cmd_account_import(rt, url); });
               }),
          leaf("export", "reveal your account key or account phrase",
               {bool_flag("skip-check", kSkipCheckHelp), bool_flag("phrase", kPhraseHelp)},
               [](const ParsedArgs& a) {
                 // Both values are plain bools passed by position, so swapping them in the call
                 // below would still compile and would turn a request for the phrase into a
                 // skipped confirmation.
                 bool skip = a.flag("skip-check"), phrase = a.flag("phrase");
                 return run_command(
                     [&](Runtime& rt) { return cmd_account_export(rt, skip, phrase); });
               }),
          leaf("subscribe", "get a link to subscribe to premium for 30 GB of storage", {},
               [](const ParsedArgs&) { return run_command(cmd_account_subscribe); }),
          leaf("billing",
               "get a link to manage your stripe billing, card, invoices, or cancellation", {},
               [](const ParsedArgs&) { return run_command(cmd_account_billing); }),
          leaf("unsubscribe",
               "stop renewing your subscription; premium lasts until the period ends", {},
               [](const ParsedArgs&) { return run_command(cmd_account_unsubscribe); }),
          leaf("status", "show your account status", {},
               [](const ParsedArgs&) { return run_command(cmd_account_status); }),
      });
}

// Commands without inputs hand the cmd_ function itself to run_command. It already has the shape
// run_command calls, and there is nothing to capture, so no inner lambda is needed.
Command debug_group() {
  return group(
      "debug", "investigative commands",
      {
          leaf("validate", "helps find invalid states within your kestrelle", {},
               [](const ParsedArgs&) { return run_command(cmd_debug_validate); }),
          leaf("info", "print metadata associated with a file",
               {text_arg("target", "id or path of file to debug", targets_any())},
               [](const ParsedArgs& a) {
                 std::string target = a.text("target");
                 return run_command([&](Runtime& rt) { return cmd_debug_info(rt, target); });
               }),
          leaf("whoami", "print who is logged into this kestrelle", {},
               [](const ParsedArgs&) { return run_command(cmd_debug_whoami); }),
          leaf("whereami",
               "print information about where this kestrelle is stored and it's server url", {},
               [](const ParsedArgs&) { return run_command(cmd_debug_whereami); }),
          leaf("debuginfo",
               "retrieve the debug-info string to help a kestrelle engineer diagnose a problem", {},
               [](const ParsedArgs&) { return run_command(cmd_debug_debuginfo); }),
      });
}

// Two kinds of key are used in this group. New and remove name a file by path or id as text, while
// accept and delete name a pending share by its id.
Command share_group() {
  return group(
      "share", "sharing related commands",
      {
          leaf("new", "share a file with someone",
               {text_arg("target", "kestrelle file path or ID", targets_any()),
                text_arg("username", std::nullopt, user_names()),
                bool_flag("read-only", std::nullopt)},
               [](const ParsedArgs& a) {
                 // Target and user are both strings and are told apart only by their position in
                 // the call, so keep the order in step with cmd_share_new.
                 std::string target = a.text("target"), user = a.text("username");
                 bool read_only = a.flag("read-only");
                 return run_command(
                     [&](Runtime& rt) { return cmd_share_new(rt, target, user, read_only); });
               }),
          leaf("remove", "stop sharing a file with someone",
               {text_arg("target", "kestrelle file path or ID of the shared file", targets_any()),
                text_arg("username", std::nullopt, user_names())},
               [](const ParsedArgs& a) {
                 std::string target = a.text("target"), user = a.text("username");
                 return run_command(
                     [&](Runtime& rt) { return cmd_share_remove(rt, target, user); });
               }),
          leaf("pending", "list pending shares", {},
               [](const ParsedArgs&) { return run_command(cmd_share_pending); }),
          leaf("accept", "accept a pending share by adding it to your file tree",
               {id_arg("pending-share-id", "ID of pending share", pending_shares()),
                text_arg("target",
                         "kestrelle file path or ID of the folder you want to place this shared "
                         "file",
                         targets_folders())},
               [](const ParsedArgs& a) {
                 // The share is read as a Uuid but the destination stays text, because the
                 // destination may be either a path or an id and is left for cmd_share_accept to
                 // work out.
                 base::Uuid id = a.id("pending-share-id");
                 std::string target = a.text("target");
                 return run_command([&](Runtime& rt) { return cmd_share_accept(rt, id, target); });
               }),
          leaf("delete", "delete a pending share",
               {id_arg("share-id", "ID of pending share to delete", pending_shares())},
               [](const ParsedArgs& a) {
                 base::Uuid id = a.id("share-id");
                 return run_command([&](Runtime& rt) { return cmd_share_delete(rt, id); });
               }),
      });
}

// Export and delete take the sub-account's username, whereas new takes only the label, the part
// after the plus sign. For a user "ann" and the label "bot", the help text's pattern gives
// "ann+bot".
Command subaccount_group() {
  return group(
      "subaccount", "accounts for scripts and tools, billed to your premium account",
      {
          leaf("new", "create a sub-account named <your username>+<label>",
               {text_arg("label", std::nullopt)},
               [](const ParsedArgs& a) {
                 std::string label = a.text("label");
                 return run_command([&](Runtime& rt) { return cmd_subaccount_new(rt, label); });
               }),
          leaf("list", "list your sub-accounts and the space each one uses", {},
               [](const ParsedArgs&) { return run_command(cmd_subaccount_list); }),
          leaf("export", "reveal a sub-account's account key or account phrase",
               {bool_flag("skip-check", kSkipCheckHelp), bool_flag("phrase", kPhraseHelp),
                text_arg("username", std::nullopt)},
               [](const ParsedArgs& a) {
                 // The flags come first and the username last, in the same order as in
                 // cmd_subaccount_export. Account export has the same two flags but no username,
                 // since it concerns the account itself.
                 bool skip = a.flag("skip-check"), phrase = a.flag("phrase");
                 std::string user = a.text("username");
                 return run_command(
                     [&](Runtime& rt) { return cmd_subaccount_export(rt, skip, phrase, user); });
               }),
          leaf("delete", "delete a sub-account and the files it owns",
               {bool_flag("force", std::nullopt), text_arg("username", std::nullopt)},
               [](const ParsedArgs& a) {
                 bool force = a.flag("force");
                 std::string user = a.text("username");
                 return run_command(
                     [&](Runtime& rt) { return cmd_subaccount_delete(rt, force, user); });
               }),
      });
}

Command completions_leaf() {
  // Held in a variable rather than written inside the leaf call, because the choices are set as a
  // separate step after text_arg has made the input.
  Input shell = text_arg("shell", std::nullopt,
                         [](std::string_view p) -> Candidates { return complete_shell(p); });
  // Copies the whole kShells array, so the accepted names follow that array without a second list
  // here.
  shell.choices.assign(std::begin(kShells), std::end(kShells));
  // The input is moved into the leaf, so shell must not be used after this point. The handler is a
  // named function instead of a lambda because it needs no Runtime.
  return leaf("completions", "generate completions for a given shell", {std::move(shell)},
              print_completions);
}

}  // namespace

// The same command name can occur at several levels, and each occurrence is a separate leaf with
// its own inputs. For example, delete at the root removes a file, under share a pending share, and
// under subaccount an account.
Command build_kestrelle_tree() {
  Input list_target =
      text_arg("target", "file path location whose files will be listed", targets_folders());
  // With this default, "list" without a target means the root folder, and the handler can read
  // target as plain text with no case for a missing value.
  list_target.default_value = "/";

  Command root = group(
      std::string(kProgramName), std::string(kProgramHelp),
      {
          account_group(),
          leaf("import", "import files from your file system into kestrelle",
               {path_arg("disk-path", "path of file on disk"),
                text_arg("dest", "the path or id of a folder within kestrelle to place the file.",
                         targets_folders())},
               [](const ParsedArgs& a) {
                 // The types keep the two sides apart: a Path is a place on the local disk, and a
                 // string is a path or id within kestrelle. The export command has them the other
                 // way round.
                 Path disk = a.path("disk-path");
                 std::string dest = a.text("dest");
                 return run_command([&](Runtime& rt) { return cmd_import(rt, disk, dest); });
               }),
          debug_group(),
          leaf("delete", "delete a file",
               {bool_flag("force", std::nullopt),
                text_arg("target", "path of id of file to delete", targets_any())},
               [](const ParsedArgs& a) {
                 bool force = a.flag("force");
                 std::string target = a.text("target");
                 return run_command([&](Runtime& rt) { return cmd_delete(rt, force, target); });
               }),
          leaf("duplicate", "duplicate a document in place (same folder, auto-named copy)",
               {text_arg("target", "path or id of document to duplicate", targets_any())},
               [](const ParsedArgs& a) {
                 std::string target = a.text("target");
                 return run_command([&](Runtime& rt) { return cmd_duplicate(rt, target); });
               }),
          leaf("edit", "edit a document",
               {editor_flag("editor",
                            "optional editor flag, if not present falls back to "
                            "KESTRELLE_EDITOR, if not present falls back to a platform default",
                            editors()),
                text_arg("target", "path or id of file to edit", targets_any())},
               [](const ParsedArgs& a) {
                 // Chosen before the command starts, so the warning about a missing editor
                 // setting shows even when the command then fails.
                 auto given = a.opt_editor("editor");
                 // Written as a conditional so that default_editor() runs only when no editor was
                 // given. With value_or it would run every time, and its warning could show even
                 // for a user who passed the flag.
                 Editor editor = given ? *given : default_editor();
                 std::string target = a.text("target");
                 return run_command([&](Runtime& rt) { return cmd_edit(rt, editor, target); });
               }),
          leaf("export", "export a kestrelle file to your file system",
               {text_arg("target", std::nullopt, targets_any()),
                path_arg("dest", "directory, or file path when exporting a single document"),
                bool_flag("force", "overwrite existing files on disk"),
                bool_flag("contents",
                          "when exporting a folder, place its children in dest (rsync src/ "
                          "semantics) instead of dest/<folder-name>")},
               [](const ParsedArgs& a) {
                 std::string target = a.text("target");
                 Path dest = a.path("dest");
                 // By the help text, exporting a folder "docs" that holds a.md to "out" gives
                 // out/docs/a.md, and out/a.md with contents set. Both flags are bools passed by
                 // position, force first.
                 bool force = a.flag("force"), contents = a.flag("contents");
                 return run_command(
                     [&](Runtime& rt) { return cmd_export(rt, target, dest, force, contents); });
               }),
          leaf("fs",
               "use your kestrelle files with your local filesystem by mounting an NFS drive to "
               "/tmp/kestrelle",
               {}, [](const ParsedArgs&) { return run_command(cmd_fs); }),
          leaf("list", "list files and file information",
               {bool_flag("long",
                          "long listing: id, type, size, modified time, and share info (short: "
                          "-l)"),
                bool_flag("recursive",
                          "include all children recursively; implies --paths (short: -r/-R)"),
                bool_flag("paths", "display the full path of each entry (short: -p)"),
                std::move(list_target)},
               [](const ParsedArgs& a) {
                 // The three flags are passed on as typed. "list --recursive" calls cmd_list with
                 // false, true, false, so the rule that recursive implies paths is not applied at
                 // this point.
                 bool long_form = a.flag("long"), recursive = a.flag("recursive"),
                      paths = a.flag("paths");
                 std::string target = a.text("target");
                 return run_command([&](Runtime& rt) {
                   return cmd_list(rt, long_form, recursive, paths, target);
                 });
               }),
          leaf("move", "move a file to a new parent",
               {text_arg("src-target", "kestrelle file path or ID of the file to move",
                         targets_any()),
                text_arg("dest", "kestrelle file path or ID of the new parent folder",
                         targets_folders())},
               [](const ParsedArgs& a) {
                 // Source and destination are both strings, so their order in the call decides
                 // which file is moved and where.
                 std::string src = a.text("src-target"), dest = a.text("dest");
                 return run_command([&](Runtime& rt) { return cmd_move(rt, src, dest); });
               }),
          leaf("new", "create a new file at the given path or do nothing if it exists",
               {text_arg("path", "create a new file at the given path or do nothing if it exists",
                         targets_folders())},
               [](const ParsedArgs& a) {
                 // The file usually does not exist yet, so the completer offers folders, the part
                 // of the path that can already be looked up.
                 std::string path = a.text("path");
                 return run_command([&](Runtime& rt) { return cmd_new(rt, path); });
               }),
          leaf("cat", "print a document to stdout",
               {text_arg("target", "kestrelle file path or ID", targets_any())},
               [](const ParsedArgs& a) {
                 std::string target = a.text("target");
                 return run_command([&](Runtime& rt) { return cmd_cat(rt, target); });
               }),
          leaf("write", "write stdin to a document, creating it if it does not exist",
               {text_arg("target", "kestrelle file path or ID", targets_any()),
                bool_flag("append", "don't overwrite the specified ks file, append to it"),
                path_flag("base",
                          "a copy of the document as you read it, e.g. --base=read.md; changes "
                          "made since then are merged with yours, or nothing is written if they "
                          "can't be")},
               [](const ParsedArgs& a) {
                 std::string target = a.text("target");
                 bool append = a.flag("append");
                 // Stays empty when the flag is absent, and the optional is passed on as it is, so
                 // cmd_write can tell a plain write from one that has a base to merge against.
                 std::optional<Path> base = a.opt_path("base");
                 return run_command(
                     [&](Runtime& rt) { return cmd_write(rt, target, append, base); });
               }),
          leaf("rename", "rename a file",
               {text_arg("target", "kestrelle file path or ID of file to rename", targets_any()),
                text_arg("new_name", std::nullopt)},
               [](const ParsedArgs& a) {
                 // The new name has no completer, as it is free text rather than something to look
                 // up.
                 std::string target = a.text("target"), name = a.text("new_name");
                 return run_command([&](Runtime& rt) { return cmd_rename(rt, target, name); });
               }),
          share_group(),
          subaccount_group(),
          leaf("search", "search file paths and document contents",
               {text_arg("query", std::nullopt)},
               [](const ParsedArgs& a) { return print_search_results(a.text("query")); }),
          group("migrate-from", "transfer files from an existing platform",
                {
                    leaf("bear",
                         "migrate your files from " + std::string(kBearWebAddress) +
                             " Export as md and using the 'export attachments' option.",
                         {path_arg("disk-path", "location of a bear export of files.")},
                         [](const ParsedArgs& a) {
                           Path disk = a.path("disk-path");
                           return run_command(
                               [&](Runtime& rt) { return cmd_migrate_bear(rt, disk); });
                         }),
                }),
          leaf("sync", "sync your local changes back to kestrelle servers", {},
               [](const ParsedArgs&) { return run_command(cmd_sync); }),
          completions_leaf(),
      });
  // Set on the finished root because group() is not given a version here. No other command in the
  // tree gets one in this function.
  root.version = std::string(kVersion);
  return root;
}

CommandResult build_cli(std::span<const std::string> args) {
  // Initialised on the first call, and the language makes that safe when several threads arrive at
  // once. Later calls reuse the same const tree, so anything that depends on the current
  // environment or arguments belongs in a handler or completer, not in the building code.
  static const Command root = build_kestrelle_tree();
  return run_cli(root, args);
}

}  // namespace kestrelle
