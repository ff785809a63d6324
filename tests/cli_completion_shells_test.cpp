// Completion in the real shells: the script `kestrelle completions <shell>` prints is loaded into
// an interactive bash, zsh or fish on a terminal, a partial path is typed, Tab, Enter; the
// document the completed name stands for must be printed. Names with spaces and quotes only
// work when the candidates reach the command line quoted for that shell. Paths on disk are
// completed by the shell's own file completion, from the disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ks/core/test_support.h"
#include "support/cli_runner.h"
#include "support/test_server.h"

namespace cli_completion_shells_test {
namespace {

namespace fs = std::filesystem;
using test_support::CliSession;
using test_support::describe;

std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CompletionShells : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    server_ = new test_support::TestServer();
    session_ = new CliSession(server_->base_url());
    auto& s = *session_;
    ASSERT_EQ(s.run({"account", "new", "shells" + std::to_string(::getpid() % 100000)}).status, 0);
    ASSERT_EQ(s.run({"new", "/notes/"}).status, 0);
    ASSERT_EQ(s.run({"write", "/notes/\xc3\x81rea b.md"}, {.input = "AREA-B-BODY"}).status, 0);
    ASSERT_EQ(s.run({"write", "/notes/it's $5 & (x).md"}, {.input = "QUOTED-BODY"}).status, 0);
    ASSERT_EQ(s.run({"write", "/plain.md"}, {.input = "PLAIN-BODY"}).status, 0);
  }
  static void TearDownTestSuite() {
    delete session_;
    delete server_;
  }
  // Runs an interactive `shell` with the completion script loaded, types `typed` on its
  // terminal and returns what the terminal showed. `locale` sets LC_ALL when not empty.
  static test_support::CliResult type_into(const std::string& shell, const std::string& typed,
                                           const std::string& locale = "");

  static test_support::TestServer* server_;
  static CliSession* session_;
};

test_support::TestServer* CompletionShells::server_ = nullptr;
CliSession* CompletionShells::session_ = nullptr;

test_support::CliResult CompletionShells::type_into(const std::string& shell,
                                                    const std::string& typed,
                                                    const std::string& locale) {
  const auto path = find_program(shell);
  const fs::path home = session_->data_dir().parent_path() / ("home-" + shell);
  fs::create_directories(home);
  const std::string bin_dir = fs::path(KESTRELLE_BIN).parent_path().string();
  const char* path_env = std::getenv("PATH");
  test_support::CliOptions options;
  options.env = {{"KESTRELLE_PATH", session_->data_dir().string()},
                 {"API_URL", session_->api_url()},
                 {"PATH", bin_dir + ":" + (path_env ? path_env : "/usr/bin:/bin")},
                 {"HOME", home.string()},
                 {"TERM", "dumb"},
                 {"ZDOTDIR", home.string()},
                 {"XDG_CONFIG_HOME", (home / ".config").string()},
                 {"XDG_DATA_HOME", (home / ".local").string()}};
  if (!locale.empty()) options.env["LC_ALL"] = locale;
  options.terminal = true;
  options.type_after = "READY> ";

  std::vector<std::string> argv{*path};
  if (shell == "bash") {
    const fs::path rc = home / "bashrc";
    // Bash's line editor writes to standard error, which the runner keeps apart from the
    // terminal.
    std::ofstream(rc) << "exec 2>/dev/tty\nPS1='READY> '\nsource <(kestrelle completions bash)\n";
    argv.insert(argv.end(), {"--noprofile", "--rcfile", rc.string(), "-i"});
  } else if (shell == "zsh") {
    std::ofstream(home / ".zshrc") << "autoload -U compinit\ncompinit -u -D\nPS1='READY> '\n"
                                      "source <(kestrelle completions zsh)\n";
    argv.push_back("-i");
  } else {
    argv.insert(
        argv.end(),
        {"--no-config", "-i", "-C",
         "function fish_prompt; echo -n 'READY> '; end; kestrelle completions fish | source"});
  }
  options.input = typed + "exit\n";
  return test_support::run_program(argv, options);
}

TEST_P(CompletionShells, NamesWithSpacesAndQuotesCompleteToTheRightFile) {
  const std::string shell = GetParam();
  if (!find_program(shell))
    GTEST_SKIP() << shell << " is not installed here (scripts/bootstrap installs it)";
  // Each line: a partial word, Tab, Enter. The first two leave the word unquoted or open a
  // double quote; the last two hit a name with a quote, a dollar and an ampersand in it.
  auto r = type_into(shell,
                     "kestrelle cat /notes/\xc3\x81r\t\n"
                     "kestrelle cat \"/notes/\xc3\x81r\t\n"
                     "kestrelle cat /notes/it\t\n"
                     "kestrelle cat '/notes/it\t\n");
  EXPECT_EQ(count_of(r.out, "AREA-B-BODY"), 2u) << shell << ":\n" << describe(r);
  EXPECT_EQ(count_of(r.out, "QUOTED-BODY"), 2u) << shell << ":\n" << describe(r);
  EXPECT_EQ(count_of(r.out, "That file does not exist"), 0u) << shell << ":\n" << describe(r);
}

// The disk-path arguments of import, export and migrate-from bear and the --base= of write: Tab
// completes a file or folder on disk whose name has a space, a quote and a letter outside ASCII
// (in a UTF-8 locale, as a user with such names has), and the command then finds it.
TEST_P(CompletionShells, PathsOnDiskCompleteFromTheDisk) {
  const std::string shell = GetParam();
  if (!find_program(shell))
    GTEST_SKIP() << shell << " is not installed here (scripts/bootstrap installs it)";
  ks::test::TempDir scratch;
  const fs::path& disk = scratch.path;
  fs::create_directories(disk / (shell + "-out dir"));
  const std::string imported = shell + "-in \u00d1ame 'q'.md";
  std::ofstream(disk / imported) << "IMPORTED-BODY";
  std::ofstream(disk / (shell + "-based.md")) << "BASE";
  const fs::path bear = disk / (shell + "-bear \u00e9xport");
  fs::create_directories(bear);
  const std::string bear_note = shell + "-from-bear.md";
  std::ofstream(bear / bear_note) << "BEAR-BODY";
  const std::string written = "/w-" + shell + ".md";
  ASSERT_EQ(session_->run({"write", written}, {.input = "BASE"}).status, 0);

  auto r = type_into(shell,
                     "kestrelle import " + disk.string() + "/" + shell + "-i\t /\n" +
                         "kestrelle export /plain.md " + disk.string() + "/" + shell + "-o\t\n" +
                         "kestrelle write " + written + " --base=" + disk.string() + "/" + shell +
                         "-ba\t </dev/null\n" +
                         "kestrelle migrate-from bear " + disk.string() + "/" + shell + "-be\t\n",
                     "C.UTF-8");
  auto cat = session_->run({"cat", "/" + imported});
  EXPECT_EQ(cat.out, "IMPORTED-BODY") << shell << ":\n" << describe(r);
  EXPECT_TRUE(fs::exists(disk / (shell + "-out dir") / "plain.md")) << shell << ":\n"
                                                                    << describe(r);
  // The base read was the document's content, and the empty input replaced it.
  EXPECT_EQ(count_of(r.out, "couldn't read"), 0u) << shell << ":\n" << describe(r);
  EXPECT_EQ(session_->run({"cat", written}).out, "") << shell << ":\n" << describe(r);
  EXPECT_EQ(session_->run({"cat", "/" + bear_note}).out, "BEAR-BODY") << shell << ":\n"
                                                                      << describe(r);
}

INSTANTIATE_TEST_SUITE_P(, CompletionShells, ::testing::Values("bash", "zsh", "fish"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace cli_completion_shells_test
