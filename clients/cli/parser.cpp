/*
 * Turns an argument list into one handler call or one refusal. run_cli sets completion requests
 * aside and checks the encoding, dispatch descends the command tree by one token per level, and
 * parse_leaf fills a vector of values that runs parallel to the leaf's inputs, asking match_flag
 * about flag tokens and positional_value about the others. The handler is called only once that
 * whole vector is built, so a refusal at any token leaves the command's work undone.
 */
#include "cli/parser.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "cli/completion.h"
#include "cli/help.h"
#include "cli/output.h"
#include "cli/text.h"

namespace kestrelle {
namespace {

std::unexpected<CliError> refuse(std::string msg) {
  return fail(std::move(msg));
}

std::expected<InputValue, CliError> positional_value(const Input& in, const std::string& token) {
  switch (in.kind) {
    case InputKind::Path:
      return std::filesystem::path(token);
    case InputKind::Id: {
      auto id = base::Uuid::parse(token);
      if (!id) return refuse(fmt::format("{} cannot be parsed for {}.", token, in.name));
      return *id;
    }
    default:
      return token;
  }
}

}  // namespace

std::optional<std::expected<InputValue, CliError>> match_flag(const Input& in,
                                                              std::string_view token) {
  std::string long_form = "--" + in.name;
  std::optional<std::string_view> value;
  // The character right after the name must be '=': for the input long, --long=true gives the
  // value "true", while --longer=true does not match. --long= gives a value that is present but
  // empty.
  if (token.starts_with(long_form) && token.size() > long_form.size() &&
      token[long_form.size()] == '=') {
    value = token.substr(long_form.size() + 1);
  }
  if (in.kind == InputKind::Bool) {
    if (token == long_form) return InputValue(true);
    // The short form is the name's first letter in either case, so -f and -F both set force.
    // Boolean flags of one leaf need different initials, because parse_leaf offers a token to
    // every free flag and one token would set them both.
    if (token.size() == 2 && token[0] == '-' && !in.name.empty() &&
        ascii_lower(token.substr(1)) == ascii_lower(in.name.substr(0, 1))) {
      return InputValue(true);
    }
    if (!value) return std::nullopt;
    if (*value == "true") return InputValue(true);
    if (*value == "false") return InputValue(false);
    return refuse(fmt::format("{} cannot be parsed for {}", *value, in.name));
  }
  // A value flag without '=' does not match, so in "--base read.md" the first token is refused as
  // unexpected instead of consuming the next one.
  if (!value) return std::nullopt;
  switch (in.kind) {
    case InputKind::PathFlag:
      return InputValue(std::filesystem::path(std::string(*value)));
    case InputKind::EditorFlag:
      return InputValue(editor_from_name(*value));
    default:
      return InputValue(std::string(*value));
  }
}

std::expected<std::vector<InputValue>, CliError> parse_leaf(const Command& leaf,
                                                            std::span<const std::string> tokens) {
  const auto& inputs = leaf.inputs;
  // A value flag that is not given keeps its default-constructed InputValue; taken, not the value,
  // tells whether an input was set.
  std::vector<InputValue> values(inputs.size());
  std::vector<bool> taken(inputs.size(), false);
  std::vector<std::size_t> positionals;
  // Maps the order of positionals to input indexes, as flags may be declared between them: inputs
  // force, id, disk give {1, 2}.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (!inputs[i].is_flag()) positionals.push_back(i);
  std::size_t next_positional = 0;

  for (const auto& token : tokens) {
    if (token.starts_with('-')) {
      // A flag that already took a token is not offered another: a repeated flag is refused.
      bool any = false;
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!inputs[i].is_flag() || taken[i]) continue;
        auto m = match_flag(inputs[i], token);
        if (!m) continue;
        if (!*m) return std::unexpected(std::move(m->error()));
        values[i] = std::move(**m);
        taken[i] = true;
        any = true;
      }
      if (!any) return refuse(fmt::format("Unexpected flag-like token found {}", token));
      continue;
    }
    // Dropping a surplus token would report success for work never done ("delete -f a b"
    // leaves b where it was), so it is refused before anything runs.
    if (next_positional == positionals.size())
      return refuse(fmt::format("Unexpected argument found {}", token));
    std::size_t i = positionals[next_positional++];
    auto v = positional_value(inputs[i], token);
    if (!v) return std::unexpected(std::move(v.error()));
    values[i] = std::move(*v);
    taken[i] = true;
  }

  // Inputs are checked in declared order, so the first missing one is named. A default passes
  // through positional_value like a typed token and must be valid for its kind.
  for (std::size_t i : positionals) {
    if (taken[i]) continue;
    if (!inputs[i].default_value)
      return refuse(fmt::format("Missing required argument: {}", inputs[i].name));
    auto v = positional_value(inputs[i], *inputs[i].default_value);
    if (!v) return std::unexpected(std::move(v.error()));
    values[i] = std::move(*v);
  }
  // An absent boolean reads as false rather than as an unset value.
  for (std::size_t i = 0; i < inputs.size(); ++i)
    if (inputs[i].kind == InputKind::Bool && !taken[i]) values[i] = false;
  return values;
}

CommandResult dispatch(const Command& node, const std::string& path,
                       std::span<const std::string> tokens) {
  // --version and --help count only as the first token at a node; further along they reach
  // parse_leaf as ordinary flags.
  if (!tokens.empty() && tokens[0] == "--version" && node.version) {
    print_stdout(fmt::format("{} -- {}\n", path, *node.version));
    return {};
  }
  if (!tokens.empty() && tokens[0] == "--help") {
    print_stdout(render_help(node, path) + "\n");
    return {};
  }
  if (node.is_group()) {
    if (tokens.empty()) return refuse(render_help(node, path));
    const Command* sub = node.find(tokens[0]);
    if (sub == nullptr) return refuse(fmt::format("{} is not a valid subcommand", tokens[0]));
    return dispatch(*sub, path + " " + sub->name, tokens.subspan(1));
  }
  auto values = parse_leaf(node, tokens);
  if (!values) return std::unexpected(std::move(values.error()));
  if (!node.handler) return refuse(fmt::format("{} has nothing to run", path));
  return node.handler(ParsedArgs(node.inputs, std::move(*values)));
}

CommandResult run_cli(const Command& root, std::span<const std::string> args) {
  // Taken before the Unicode check and the tree lookup. With fewer than four arguments, "complete"
  // is looked up like any other subcommand name.
  if (args.size() >= 4 && args[0] == "complete") {
    answer_completion(root, args.subspan(1));
    return {};
  }
  // Texts go on to the core and to the server, which expect Unicode; refuse bytes that are not,
  // quoting them with replacement characters.
  for (const auto& a : args)
    if (!base::is_utf8(a))
      return refuse(fmt::format("argument {} is not valid unicode text", base::utf8_lossy(a)));
  return dispatch(root, root.name, args);
}

}  // namespace kestrelle
