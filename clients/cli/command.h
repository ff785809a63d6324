#pragma once
// The command tree: groups of subcommands, and leaves with their inputs and a handler. The
// parser (parser.h) walks it; help (help.h) and shell completion (completion.h) read it.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "cli/cli_error.h"
#include "cli/editor.h"

namespace kestrelle {

// How an input is given on the command line and what value it yields.
enum class InputKind {
  Text,        // positional; text
  Path,        // positional; file-system path
  Id,          // positional; a UUID in any standard text form
  Bool,        // --name, --name=true|false, or -n / -N with the name's first letter
  TextFlag,    // --name=value only
  PathFlag,    // --name=value only
  EditorFlag,  // --name=value only, read as an editor name
};

bool is_flag(InputKind kind);

using Candidates = std::expected<std::vector<std::string>, CliError>;
// Candidates for the partial word being typed; each is a full replacement of that word.
using Completer = std::function<Candidates(std::string_view partial)>;

struct Input {
  std::string name;
  InputKind kind = InputKind::Text;
  std::optional<std::string> help;
  std::optional<std::string> default_value;  // positional only
  Completer completer;
  std::vector<std::string> choices;  // shown in help and completed; the handler checks them

  bool is_flag() const { return kestrelle::is_flag(kind); }
};

Input text_arg(std::string name, std::optional<std::string> help, Completer completer = {});
Input path_arg(std::string name, std::optional<std::string> help);
Input id_arg(std::string name, std::optional<std::string> help, Completer completer = {});
Input bool_flag(std::string name, std::optional<std::string> help);
Input text_flag(std::string name, std::optional<std::string> help);
Input path_flag(std::string name, std::optional<std::string> help);
Input editor_flag(std::string name, std::optional<std::string> help, Completer completer = {});

using InputValue =
    std::variant<std::monostate, std::string, std::filesystem::path, base::Uuid, bool, Editor>;

// The values of one leaf's inputs after parsing, looked up by input name. Asking for a name the
// leaf does not declare, or with the wrong accessor, is a bug in the tree and panics.
class ParsedArgs {
 public:
  ParsedArgs(const std::vector<Input>& inputs, std::vector<InputValue> values);

  const std::string& text(std::string_view name) const;
  const std::filesystem::path& path(std::string_view name) const;
  const base::Uuid& id(std::string_view name) const;
  bool flag(std::string_view name) const;
  std::optional<std::string> opt_text(std::string_view name) const;
  std::optional<std::filesystem::path> opt_path(std::string_view name) const;
  std::optional<Editor> opt_editor(std::string_view name) const;

 private:
  const InputValue& value(std::string_view name) const;

  const std::vector<Input>* inputs_;
  std::vector<InputValue> values_;
};

using Handler = std::function<CommandResult(const ParsedArgs&)>;

struct Command {
  std::string name;
  std::optional<std::string> help;
  std::optional<std::string> version;
  std::vector<Command> subcommands;  // a group when not empty
  std::vector<Input> inputs;         // leaves only
  Handler handler;                   // leaves only

  bool is_group() const { return !subcommands.empty(); }
  const Command* find(std::string_view sub) const;
};

Command group(std::string name, std::optional<std::string> help, std::vector<Command> subcommands);
Command leaf(std::string name, std::optional<std::string> help, std::vector<Input> inputs,
             Handler handler);

}  // namespace kestrelle
