/*
 * Checks how editor names are parsed, printed and completed, how the default editor and the API
 * URL are taken from the environment, and how a CliError prints. The larger tests walk a table of
 * cases and print the row's name or expected value on failure. Tests that change variables share a
 * fixture which saves three of them before the body and restores them after it.
 */
#include "cli/editor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/debug.h"
#include "cli/cli_error.h"
#include "cli/settings.h"

namespace kestrelle {
namespace {

TEST(Editor, NamesAreReadWithoutRegardToCase) {
  struct Case {
    std::string name;
    Editor want;
  };
  // A name must match as a whole: "hx" and "subl" are aliases, but "code --wait" matches nothing
  // and becomes Custom with its text and case kept.
  const std::vector<Case> cases = {
      {"vim", editor::Vim{}},
      {"NVIM", editor::Nvim{}},
      {"Emacs", editor::Emacs{}},
      {"helix", editor::Helix{}},
      {"hx", editor::Helix{}},
      {"nano", editor::Nano{}},
      {"sublime", editor::Sublime{}},
      {"SUBL", editor::Sublime{}},
      {"code", editor::Code{}},
      {"Kate", editor::Custom{"Kate"}},
      {"code --wait", editor::Custom{"code --wait"}},
      {"", editor::Custom{""}},
  };
  for (const auto& c : cases) EXPECT_EQ(editor_from_name(c.name), c.want) << c.name;
}

TEST(Editor, DiagnosticFormsAreTheVariantNames) {
  EXPECT_EQ(base::debug_string(Editor(editor::Code{})), "Code");
  EXPECT_EQ(base::debug_string(Editor(editor::Custom{"my \"ed\""})), "Custom(\"my \\\"ed\\\"\")");
}

TEST(Editor, CompletionOffersTheNamesInOrder) {
  // The order is a fixed one, not alphabetical, and the aliases "hx" and "subl" are not offered.
  EXPECT_THAT(complete_editor(""),
              ::testing::ElementsAre("vim", "nvim", "emacs", "helix", "nano", "sublime", "code"));
  EXPECT_THAT(complete_editor("n"), ::testing::ElementsAre("nvim", "nano"));
  // Completion respects case, unlike editor_from_name, which accepts "NVIM".
  EXPECT_THAT(complete_editor("N"), ::testing::IsEmpty());
  EXPECT_THAT(complete_editor("x"), ::testing::IsEmpty());
}

// Sets or removes the three variables for one case and puts them back afterwards.
class EditorEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      // The text is copied because a later setenv may invalidate getenv's pointer; nullopt keeps
      // unset apart from empty.
      saved_.emplace_back(old ? std::optional<std::string>(old) : std::nullopt);
    }
  }
  void TearDown() override {
    // Relies on SetUp having pushed the values in kVars order.
    for (std::size_t i = 0; i < 3; ++i) set(kVars[i], saved_[i]);
  }
  static void set(const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  static constexpr const char* kVars[3] = {"KESTRELLE_EDITOR", "EDITOR", "VISUAL"};
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(EditorEnv, DefaultEditorPrefersKestrelleEditorThenVisualThenEditor) {
  using O = std::optional<std::string>;
  struct Case {
    O kestrelle, editor, visual;
    Editor want;
  };
  // Rows list EDITOR before VISUAL, though VISUAL wins. "/usr/bin/nvim" is known by its last path
  // part. Values that are not UTF-8 ("\xff") count as unset, while an empty VISUAL still beats
  // EDITOR.
  const std::vector<Case> cases = {
      // KESTRELLE_EDITOR is a command line, never a name.
      {"vim", "nano", "code", editor::Custom{"vim"}},
      {std::nullopt, "nano", "code", editor::Code{}},
      {std::nullopt, "/usr/bin/nvim", std::nullopt, editor::Nvim{}},
      {std::nullopt, "code", "/opt/tools/my-editor -w", editor::Custom{"/opt/tools/my-editor -w"}},
      {std::nullopt, "subl", std::nullopt, editor::Sublime{}},
      {"\xff", "hx", "\xfe", editor::Helix{}},
      {std::nullopt, "vim", "", editor::Custom{""}},
  };
  for (const auto& c : cases) {
    set("KESTRELLE_EDITOR", c.kestrelle);
    set("EDITOR", c.editor);
    set("VISUAL", c.visual);
    EXPECT_EQ(default_editor(), c.want) << base::debug_string(c.want);
  }
}

TEST_F(EditorEnv, ApiUrlComesFromTheEnvironmentWhenItIsText) {
  // API_URL is not in kVars, so it is saved here and put back by hand.
  const char* old = std::getenv("API_URL");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  unsetenv("API_URL");
  EXPECT_EQ(resolve_api_url(), kDefaultApiUrl);
  setenv("API_URL", "http://127.0.0.1:8000", 1);
  EXPECT_EQ(resolve_api_url(), "http://127.0.0.1:8000");
  setenv("API_URL", "", 1);
  EXPECT_EQ(resolve_api_url(), "");
  setenv("API_URL", "http://\xff", 1);
  EXPECT_EQ(resolve_api_url(), kDefaultApiUrl);
  set("API_URL", saved);
}

TEST(CliErrorForm, IsTheTypeNameWithQuotedMessageAndStatus) {
  EXPECT_EQ(base::debug_string(cli_error("couldn't \"save\"\n")),
            "CliError { msg: \"couldn't \\\"save\\\"\\n\", status: 1 }");
  EXPECT_EQ(base::debug_string(CliError{"x", -2}), "CliError { msg: \"x\", status: -2 }");
}

}  // namespace
}  // namespace kestrelle
