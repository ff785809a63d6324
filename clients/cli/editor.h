#pragma once
// The editor that `edit` runs: a known editor by name, or any command line of the user's.
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/reflect.h"

namespace kestrelle {

namespace editor {
struct Vim {
  static constexpr std::string_view kName = "Vim";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Vim&) const = default;
};
struct Nvim {
  static constexpr std::string_view kName = "Nvim";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Nvim&) const = default;
};
struct Emacs {
  static constexpr std::string_view kName = "Emacs";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Emacs&) const = default;
};
struct Helix {
  static constexpr std::string_view kName = "Helix";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Helix&) const = default;
};
struct Nano {
  static constexpr std::string_view kName = "Nano";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Nano&) const = default;
};
struct Sublime {
  static constexpr std::string_view kName = "Sublime";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Sublime&) const = default;
};
struct Code {
  static constexpr std::string_view kName = "Code";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Code&) const = default;
};
// A command line as the user wrote it; the document's path is appended as one argument.
struct Custom {
  std::string command;
  static constexpr std::string_view kName = "Custom";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("command", &Custom::command)}; }
  bool operator==(const Custom&) const = default;
};
}  // namespace editor

using Editor = std::variant<editor::Vim, editor::Nvim, editor::Emacs, editor::Helix, editor::Nano,
                            editor::Sublime, editor::Code, editor::Custom>;

// "vim", "nvim", "emacs", "helix"/"hx", "nano", "sublime"/"subl", "code" in any case; anything
// else is Custom holding the name as given.
Editor editor_from_name(std::string_view name);

// The editor when the flag is absent: KESTRELLE_EDITOR as a command line, else the editor named
// by VISUAL, then EDITOR (the last path component is the name; an unknown name keeps the whole
// value), else Code after a warning on standard error.
Editor default_editor();

// The names that begin with `prefix`, in the order vim, nvim, emacs, helix, nano, sublime, code.
std::vector<std::string> complete_editor(std::string_view prefix);

}  // namespace kestrelle
