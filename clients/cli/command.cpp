/*
 * Builds the nodes of the command tree and gives handlers typed access to the parsed values. The
 * input factories go through make, which sets the kind, while group and leaf fill the fields that
 * suit their sort of node. ParsedArgs finds a value by the position of its name among the leaf's
 * inputs, and get_as then checks the type it holds; a mismatch in either step goes to panic, not
 * into an error result.
 */
#include "cli/command.h"

#include <utility>

#include "cli/panic.h"

namespace kestrelle {

// A new flag kind has to be added here as well, or completion will count it as a positional.
bool is_flag(InputKind kind) {
  return kind == InputKind::Bool || kind == InputKind::TextFlag || kind == InputKind::PathFlag ||
         kind == InputKind::EditorFlag;
}

namespace {

// default_value and choices stay empty; a caller that wants them sets them on the returned Input.
Input make(std::string name, InputKind kind, std::optional<std::string> help, Completer c) {
  Input in;
  in.name = std::move(name);
  in.kind = kind;
  in.help = std::move(help);
  in.completer = std::move(c);
  return in;
}

}  // namespace

Input text_arg(std::string name, std::optional<std::string> help, Completer completer) {
  return make(std::move(name), InputKind::Text, std::move(help), std::move(completer));
}
// Needs no completer: completion answers a Path input with the disk-path marker before it would
// ask one.
Input path_arg(std::string name, std::optional<std::string> help) {
  return make(std::move(name), InputKind::Path, std::move(help), {});
}
Input id_arg(std::string name, std::optional<std::string> help, Completer completer) {
  return make(std::move(name), InputKind::Id, std::move(help), std::move(completer));
}
Input bool_flag(std::string name, std::optional<std::string> help) {
  return make(std::move(name), InputKind::Bool, std::move(help), {});
}
Input text_flag(std::string name, std::optional<std::string> help) {
  return make(std::move(name), InputKind::TextFlag, std::move(help), {});
}
Input path_flag(std::string name, std::optional<std::string> help) {
  return make(std::move(name), InputKind::PathFlag, std::move(help), {});
}
Input editor_flag(std::string name, std::optional<std::string> help, Completer completer) {
  return make(std::move(name), InputKind::EditorFlag, std::move(help), std::move(completer));
}

// Keeps a pointer to inputs, not a copy, so that vector must outlive this object. values must hold
// one entry per input, in the same order.
ParsedArgs::ParsedArgs(const std::vector<Input>& inputs, std::vector<InputValue> values)
    : inputs_(&inputs), values_(std::move(values)) {}

// With inputs target and force, the name force is found at index 1 and yields values_[1]. If two
// inputs shared a name, the first would win.
const InputValue& ParsedArgs::value(std::string_view name) const {
  for (std::size_t i = 0; i < inputs_->size(); ++i)
    if ((*inputs_)[i].name == name) return values_[i];
  panic("the command declares no input named " + std::string(name));
}

namespace {

// An unset input holds monostate and fails here too, so text, path, id and flag suit inputs that
// surely have a value.
template <class T>
const T& get_as(const InputValue& v, std::string_view name) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  panic("the input " + std::string(name) + " was read as the wrong kind of value");
}

}  // namespace

const std::string& ParsedArgs::text(std::string_view name) const {
  return get_as<std::string>(value(name), name);
}
const std::filesystem::path& ParsedArgs::path(std::string_view name) const {
  return get_as<std::filesystem::path>(value(name), name);
}
const base::Uuid& ParsedArgs::id(std::string_view name) const {
  return get_as<base::Uuid>(value(name), name);
}
bool ParsedArgs::flag(std::string_view name) const {
  return get_as<bool>(value(name), name);
}

std::optional<std::string> ParsedArgs::opt_text(std::string_view name) const {
  const auto& v = value(name);
  // Unset gives nullopt, but a value of another type still goes on to get_as and panics.
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return get_as<std::string>(v, name);
}
std::optional<std::filesystem::path> ParsedArgs::opt_path(std::string_view name) const {
  const auto& v = value(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return get_as<std::filesystem::path>(v, name);
}
std::optional<Editor> ParsedArgs::opt_editor(std::string_view name) const {
  const auto& v = value(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return get_as<Editor>(v, name);
}

// Searches the direct subcommands for an exact match. The pointer leads into the subcommands
// vector and is good until that vector changes; null means no match.
const Command* Command::find(std::string_view sub) const {
  for (const auto& c : subcommands)
    if (c.name == sub) return &c;
  return nullptr;
}

// subcommands must not be empty, or is_group() is false and the node counts as a leaf with no
// handler.
Command group(std::string name, std::optional<std::string> help, std::vector<Command> subcommands) {
  Command c;
  c.name = std::move(name);
  c.help = std::move(help);
  c.subcommands = std::move(subcommands);
  return c;
}

// The order of the positionals in inputs matters: completion assigns the words given to them in
// that order.
Command leaf(std::string name, std::optional<std::string> help, std::vector<Input> inputs,
             Handler handler) {
  Command c;
  c.name = std::move(name);
  c.help = std::move(help);
  c.inputs = std::move(inputs);
  c.handler = std::move(handler);
  return c;
}

}  // namespace kestrelle
