// The built program, run as a user runs it: what reaches standard output and standard error,
// and the exit status.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/help.h"
#include "cli/test_support.h"
#include "cli/tree.h"

namespace kestrelle {
namespace {

using testing::kUnset;
using testing::run_kestrelle;

std::string root_help() {
  return render_help(build_kestrelle_tree(), "kestrelle");
}

TEST(Program, VersionAndHelpGoToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Command tree = build_kestrelle_tree();
  const std::vector<Case> cases = {
      {{"--version"}, "kestrelle -- 26.12.2\n"},
      {{"--version", "list"}, "kestrelle -- 26.12.2\n"},
      {{"--help"}, root_help() + "\n"},
      {{"account", "--help"}, render_help(*tree.find("account"), "kestrelle account") + "\n"},
      {{"list", "--help"}, render_help(*tree.find("list"), "kestrelle list") + "\n"},
      {{"share", "accept", "--help", "not-an-id"},
       render_help(*tree.find("share")->find("accept"), "kestrelle share accept") + "\n"},
  };
  for (const auto& c : cases) {
    auto r = run_kestrelle(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.args);
  }
}

TEST(Program, ErrorsGoToStandardErrorAsOneLineWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Command tree = build_kestrelle_tree();
  const std::vector<Case> cases = {
      {{}, {}, root_help() + "\n"},
      {{"account"}, {}, render_help(*tree.find("account"), "kestrelle account") + "\n"},
      {{"account", "--version"}, {}, "--version is not a valid subcommand\n"},
      {{"rename", "a"}, {}, "Missing required argument: new_name\n"},
      {{"list", "-lr"}, {}, "Unexpected flag-like token found -lr\n"},
      {{"share", "accept", "abc", "/"}, {}, "abc cannot be parsed for pending-share-id.\n"},
      {{"list", "--paths=yes"}, {}, "yes cannot be parsed for paths\n"},
      {{"fs"}, {}, "no account found, run kestrelle account import\n"},
      {{"\xc3("}, {}, "argument \xEF\xBF\xBD( is not valid unicode text\n"},
      // The editor is chosen before the command starts, so the warning comes first.
      {{"edit", "notes.md"},
       {{"KESTRELLE_EDITOR", kUnset}, {"EDITOR", kUnset}, {"VISUAL", kUnset}},
       "KESTRELLE_EDITOR, VISUAL or EDITOR not set, assuming Code\n"
       "no account found, run kestrelle account import\n"},
      {{"edit", "--editor=vim", "notes.md"},
       {{"KESTRELLE_EDITOR", kUnset}, {"EDITOR", kUnset}, {"VISUAL", kUnset}},
       "no account found, run kestrelle account import\n"},
  };
  for (const auto& c : cases) {
    auto r = run_kestrelle(c.args, c.env);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
  }
}

TEST(Program, AClosedStandardOutputIsNotAnError) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"--version"},
                                        {"completions", "zsh"},
                                        {"complete", "bash", "1", "kestrelle", ""},
                                        {"account", "export", "--help"}}) {
    auto r = testing::run_kestrelle_with_closed(1, args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
  }
  // A failing command keeps its own status and message.
  auto r = testing::run_kestrelle_with_closed(1, {"rename", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Missing required argument: new_name\n");
}

TEST(Program, AFailureToWriteStandardErrorIsAPanicButAClosedPipeIsNot) {
  // Standard error that cannot take the message for another reason than a closed pipe.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto r = testing::run_kestrelle_with_stream_on(2, full, {"rename", "a"});
  ::close(full);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out, "");
  // A reader of standard error that went away (`2>&1 | head`) drops the message, as a closed
  // standard output drops its text: the command keeps its own status.
  r = testing::run_kestrelle_with_closed(2, {"rename", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Success writes nothing to standard error, so a closed one does not matter then.
  r = testing::run_kestrelle_with_closed(2, {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kestrelle -- 26.12.2\n");
}

}  // namespace
}  // namespace kestrelle
