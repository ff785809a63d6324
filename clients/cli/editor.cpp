#include "cli/editor.h"

#include <array>
#include <cstdlib>
#include <optional>

#include "base/debug.h"
#include "base/utf8.h"
#include "cli/output.h"
#include "cli/text.h"

namespace kestrelle {
namespace {

constexpr std::array<std::string_view, 7> kEditorNames = {"vim",  "nvim",    "emacs", "helix",
                                                          "nano", "sublime", "code"};

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !base::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

Editor editor_from_name(std::string_view name) {
  // ASCII lower-casing suffices: no character outside ASCII lower-cases into one of these names.
  std::string lower = ascii_lower(name);
  if (lower == "vim") return editor::Vim{};
  if (lower == "nvim") return editor::Nvim{};
  if (lower == "emacs") return editor::Emacs{};
  if (lower == "helix" || lower == "hx") return editor::Helix{};
  if (lower == "nano") return editor::Nano{};
  if (lower == "sublime" || lower == "subl") return editor::Sublime{};
  if (lower == "code") return editor::Code{};
  return editor::Custom{std::string(name)};
}

Editor default_editor() {
  if (auto v = env_text("KESTRELLE_EDITOR")) return editor::Custom{*v};
  // VISUAL names the full-screen editor, EDITOR the line editor of old: VISUAL comes first, as
  // for every program that starts an editor here.
  auto v = env_text("VISUAL");
  if (!v) v = env_text("EDITOR");
  if (v) {
    std::string_view name = *v;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    Editor e = editor_from_name(name);
    if (std::holds_alternative<editor::Custom>(e)) return editor::Custom{*v};
    return e;
  }
  Editor code = editor::Code{};
  print_stderr("KESTRELLE_EDITOR, VISUAL or EDITOR not set, assuming " + base::debug_string(code) +
               "\n");
  return code;
}

std::vector<std::string> complete_editor(std::string_view prefix) {
  std::vector<std::string> out;
  for (auto name : kEditorNames)
    if (name.starts_with(prefix)) out.emplace_back(name);
  return out;
}

}  // namespace kestrelle
