/*
 * Turns a command node into its help text: a title, a usage line and up to three sections of
 * aligned rows. The rows are collected first, because the help column's position depends on the
 * longest name in all sections together. Then the sections are written with that shared width, and
 * empty ones are left out.
 */
#include "cli/help.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrelle {
namespace {

struct Row {
  std::string name;
  std::string help;
};

std::string value_placeholder(InputKind kind) {
  switch (kind) {
    case InputKind::PathFlag:
      return "<path>";
    case InputKind::EditorFlag:
      return "<editor>";
    default:
      return "<value>";
  }
}

// The brackets mark what may be left out: flags, and arguments with a default. An argument without
// a default is shown as "<name>".
std::string usage_word(const Input& in) {
  if (in.kind == InputKind::Bool) return "[--" + in.name + "]";
  if (in.is_flag()) return "[--" + in.name + "=" + value_placeholder(in.kind) + "]";
  if (in.default_value) return "[" + in.name + "]";
  return "<" + in.name + ">";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

void append_section(std::string& out, std::string_view title, const std::vector<Row>& rows,
                    std::size_t width) {
  if (rows.empty()) return;
  out += "\n\n";
  out += title;
  out += ":";
  for (const auto& r : rows) {
    out += "\n  ";
    out += r.name;
    if (!r.help.empty()) {
      // `width` must be at least the name's length, or this unsigned subtraction wraps;
      // `render_help` ensures it by measuring the same rows. A row without help gets no padding,
      // so its line has no trailing spaces.
      out.append(width - r.name.size(), ' ');
      out += r.help;
    }
  }
}

}  // namespace

std::string render_help(const Command& node, std::string_view path) {
  std::string out(path);
  if (node.help) out += " -- " + *node.help;

  std::vector<std::string> usage{std::string(path)};
  std::vector<Row> commands, arguments, flags;
  if (node.is_group()) {
    usage.emplace_back("<command>");
    for (const auto& sub : node.subcommands) commands.push_back({sub.name, sub.help.value_or("")});
  } else {
    for (const auto& in : node.inputs) {
      usage.push_back(usage_word(in));
      std::string help = in.help.value_or("");
      if (!in.choices.empty()) {
        if (!help.empty()) help += " ";
        help += "(one of: " + join(in.choices, ", ") + ")";
      }
      if (in.default_value) {
        if (!help.empty()) help += " ";
        help += "(default: " + *in.default_value + ")";
      }
      if (in.kind == InputKind::Bool) {
        // The short form is the name's first letter: "long" gives "-l, --long".
        flags.push_back({"-" + in.name.substr(0, 1) + ", --" + in.name, std::move(help)});
      } else if (in.is_flag()) {
        flags.push_back({"--" + in.name + "=" + value_placeholder(in.kind), std::move(help)});
      } else {
        arguments.push_back({usage_word(in), std::move(help)});
      }
    }
  }
  flags.push_back({"--help", "print this help"});
  if (node.version) flags.push_back({"--version", "print the version"});

  std::size_t width = 0;
  for (const auto* rows : {&commands, &arguments, &flags})
    for (const auto& r : *rows) width = std::max(width, r.name.size());
  // Three spaces follow the longest name. With "migrate-from" (12 bytes) the width is 15, so
  // "--help" is followed by nine spaces.
  width += 3;

  out += "\n\nusage: " + join(usage, " ");
  append_section(out, "commands", commands, width);
  append_section(out, "arguments", arguments, width);
  append_section(out, "flags", flags, width);
  return out;
}

}  // namespace kestrelle
