// The kestrelle program as a shell sees it, before any account exists: help, version, the
// parser's refusals, shell completion, the commands this build does not have yet, and a reader
// that closes standard output early.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/settings.h"
#include "cli/tree.h"
#include "support/cli_runner.h"

namespace {

using test_support::CliOptions;
using test_support::describe;
using test_support::run_kestrelle;

const std::string kRootHelp =
    "kestrelle -- The private, polished note-taking platform.\n"
    "\n"
    "usage: kestrelle <command>\n"
    "\n"
    "commands:\n"
    "  account        account management commands\n"
    "  import         import files from your file system into kestrelle\n"
    "  debug          investigative commands\n"
    "  delete         delete a file\n"
    "  duplicate      duplicate a document in place (same folder, auto-named copy)\n"
    "  edit           edit a document\n"
    "  export         export a kestrelle file to your file system\n"
    "  fs             use your kestrelle files with your local filesystem by mounting an NFS "
    "drive to /tmp/kestrelle\n"
    "  list           list files and file information\n"
    "  move           move a file to a new parent\n"
    "  new            create a new file at the given path or do nothing if it exists\n"
    "  cat            print a document to stdout\n"
    "  write          write stdin to a document, creating it if it does not exist\n"
    "  rename         rename a file\n"
    "  share          sharing related commands\n"
    "  subaccount     accounts for scripts and tools, billed to your premium account\n"
    "  search         search file paths and document contents\n"
    "  migrate-from   transfer files from an existing platform\n"
    "  sync           sync your local changes back to kestrelle servers\n"
    "  completions    generate completions for a given shell\n"
    "\n"
    "flags:\n"
    "  --help         print this help\n"
    "  --version      print the version\n";

const std::string kAccountHelp =
    "kestrelle account -- account management commands\n"
    "\n"
    "usage: kestrelle account <command>\n"
    "\n"
    "commands:\n"
    "  new\n"
    "  import        import an existing account from a key or phrase\n"
    "  export        reveal your account key or account phrase\n"
    "  subscribe     get a link to subscribe to premium for 30 GB of storage\n"
    "  billing       get a link to manage your stripe billing, card, invoices, or cancellation\n"
    "  unsubscribe   stop renewing your subscription; premium lasts until the period ends\n"
    "  status        show your account status\n"
    "\n"
    "flags:\n"
    "  --help        print this help\n";

const std::string kListHelp =
    "kestrelle list -- list files and file information\n"
    "\n"
    "usage: kestrelle list [--long] [--recursive] [--paths] [target]\n"
    "\n"
    "arguments:\n"
    "  [target]          file path location whose files will be listed (default: /)\n"
    "\n"
    "flags:\n"
    "  -l, --long        long listing: id, type, size, modified time, and share info (short: "
    "-l)\n"
    "  -r, --recursive   include all children recursively; implies --paths (short: -r/-R)\n"
    "  -p, --paths       display the full path of each entry (short: -p)\n"
    "  --help            print this help\n";

const std::string kExportHelp =
    "kestrelle account export -- reveal your account key or account phrase\n"
    "\n"
    "usage: kestrelle account export [--skip-check] [--phrase]\n"
    "\n"
    "flags:\n"
    "  -s, --skip-check   don't ask for confirmation to reveal the secret\n"
    "  -p, --phrase       export the 24-word account phrase instead of the compact account key\n"
    "  --help             print this help\n";

std::string account_new_help() {
  return "kestrelle account new\n"
         "\n"
         "usage: kestrelle account new <username> [--api_url=<value>]\n"
         "\n"
         "arguments:\n"
         "  <username>          your desired username.\n"
         "\n"
         "flags:\n"
         "  --api_url=<value>   location of the kestrelle server you're trying to use. If not "
         "provided will check the API_URL env var, and then fall back to " +
         std::string(kestrelle::kDefaultApiUrl) +
         "\n"
         "  --help              print this help\n";
}

// A data directory that no test of this file should ever write to: the commands under test
// here refuse or answer before they would open the core. One per test process, so that tests
// running at once (each checks that its folder was never made) do not see each other's.
CliOptions in_scratch_dir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("kestrelle-cli-program-unused-" + std::to_string(::getpid()));
    return d.string();
  }();
  return CliOptions{.env = {{"KESTRELLE_PATH", dir}}};
}

TEST(CliProgram, HelpAndVersionGoToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--version"}, "kestrelle -- 26.12.2\n"},
      {{"--help"}, kRootHelp},
      {{"--help", "ignored", "tokens"}, kRootHelp},
      {{"account", "--help"}, kAccountHelp},
      {{"account", "new", "--help"}, account_new_help()},
      {{"account", "export", "--help"}, kExportHelp},
      {{"list", "--help"}, kListHelp},
      // Help wins over what the leaf would refuse after it.
      {{"list", "--help", "--frobnicate"}, kListHelp},
  };
  for (const auto& c : cases) {
    auto r = run_kestrelle(c.args, in_scratch_dir());
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.args);
  }
}

TEST(CliProgram, RefusalsOfTheCommandLineAreOneLineOnStandardErrorWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      // A group without its subcommand shows its help, as an error.
      {{}, kRootHelp},
      {{"account"}, kAccountHelp},
      {{"frobnicate"}, "frobnicate is not a valid subcommand\n"},
      {{"account", "frobnicate"}, "frobnicate is not a valid subcommand\n"},
      // Only the root has a version.
      {{"account", "--version"}, "--version is not a valid subcommand\n"},
      {{"list", "-lr"}, "Unexpected flag-like token found -lr\n"},
      {{"list", "-"}, "Unexpected flag-like token found -\n"},
      {{"list", "--long", "--long"}, "Unexpected flag-like token found --long\n"},
      {{"list", "-x"}, "Unexpected flag-like token found -x\n"},
      {{"write", "a.md", "--base", "read.md"}, "Unexpected flag-like token found --base\n"},
      {{"account", "new", "--api_url", "http://x"}, "Unexpected flag-like token found --api_url\n"},
      {{"rename", "a.md"}, "Missing required argument: new_name\n"},
      {{"account", "new"}, "Missing required argument: username\n"},
      {{"completions"}, "Missing required argument: shell\n"},
      {{"list", "--paths=yes"}, "yes cannot be parsed for paths\n"},
      {{"delete", "--force=1", "a.md"}, "1 cannot be parsed for force\n"},
      {{"share", "accept", "abc", "/"}, "abc cannot be parsed for pending-share-id.\n"},
      {{"share", "delete", "1234"}, "1234 cannot be parsed for share-id.\n"},
      {{"completions", "tcsh"}, "unsuppored shell, choices are bash, zsh, and fish\n"},
  };
  for (const auto& c : cases) {
    auto r = run_kestrelle(c.args, in_scratch_dir());
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(std::filesystem::exists(*in_scratch_dir().env.at("KESTRELLE_PATH")));
}

// Every leaf of the tree, in the order the program registers them.
TEST(CliProgram, TheTreeHasEveryCommand) {
  std::vector<std::string> leaves;
  auto walk = [&](auto&& self, const kestrelle::Command& node, const std::string& path) -> void {
    if (!node.is_group()) {
      leaves.push_back(path);
      EXPECT_TRUE(node.handler) << path;
      return;
    }
    for (const auto& sub : node.subcommands)
      self(self, sub, path.empty() ? sub.name : path + " " + sub.name);
  };
  walk(walk, kestrelle::build_kestrelle_tree(), "");
  const std::vector<std::string> expected = {
      "account new",       "account import",    "account export",   "account subscribe",
      "account billing",   "account unsubscribe", "account status", "import",
      "debug validate",    "debug info",        "debug whoami",     "debug whereami",
      "debug debuginfo",   "delete",            "duplicate",        "edit",
      "export",            "fs",                "list",             "move",
      "new",               "cat",               "write",            "rename",
      "share new",         "share remove",      "share pending",    "share accept",
      "share delete",      "subaccount new",    "subaccount list",  "subaccount export",
      "subaccount delete", "search",            "migrate-from bear", "sync",
      "completions"};
  EXPECT_EQ(leaves, expected);
}

TEST(CliProgram, CompletionScriptsCallTheProgramBack) {
  struct Case {
    std::string shell;
    std::string first_line;
    std::string callback;
  };
  const std::vector<Case> cases = {
      {"bash", "# bash completion for kestrelle\n", "kestrelle complete bash "},
      {"BASH", "# bash completion for kestrelle\n", "kestrelle complete bash "},
      {"zsh", "#compdef kestrelle\n", "kestrelle complete zsh "},
      {"fish", "# fish completion for kestrelle\n", "kestrelle complete fish "},
  };
  for (const auto& c : cases) {
    auto r = run_kestrelle({"completions", c.shell}, in_scratch_dir());
    EXPECT_EQ(r.status, 0) << c.shell;
    EXPECT_EQ(r.err, "") << c.shell;
    EXPECT_TRUE(r.out.starts_with(c.first_line)) << r.out;
    EXPECT_NE(r.out.find(c.callback), std::string::npos) << r.out;
  }
}

TEST(CliProgram, CompleteAnswersOneCandidateALine) {
  struct Case {
    std::vector<std::string> request;  // after "complete"
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"bash", "1", "kestrelle", "acc"}, "account\n"},
      {{"zsh", "1", "kestrelle", "s"}, "share\nsubaccount\nsearch\nsync\n"},
      {{"fish", "2", "kestrelle", "account", "ex"}, "export\n"},
      {{"bash", "2", "kestrelle", "list", "--re"}, "--recursive\n"},
      {{"bash", "2", "kestrelle", "account", "-"}, "--help\n"},
      {{"zsh", "1", "kestrelle", "--"}, "--help\n--version\n"},
      // A flag already given is not offered again.
      {{"bash", "3", "kestrelle", "list", "--long", "--"}, "--recursive\n--paths\n"},
      {{"zsh", "2", "kestrelle", "edit", "--editor=n"}, "--editor=nvim\n--editor=nano\n"},
      // Bash splits at "=" and replaces only what follows it.
      {{"bash", "4", "kestrelle", "edit", "--editor", "=", "n"}, "nvim\nnano\n"},
      {{"bash", "3", "kestrelle", "edit", "--editor", "="},
       "vim\nnvim\nemacs\nhelix\nnano\nsublime\ncode\n"},
      {{"bash", "2", "kestrelle", "completions", ""}, "bash\nzsh\nfish\n"},
      {{"bash", "2", "kestrelle", "completions", "z"}, "zsh\n"},
      {{"bash", "1", "kestrelle", "nothing-starts-so"}, ""},
      {{"bash", "2", "kestrelle", "frobnicate", ""}, ""},
      {{"bash", "x", "kestrelle", ""}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"complete"};
    args.insert(args.end(), c.request.begin(), c.request.end());
    auto r = run_kestrelle(args, in_scratch_dir());
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.request);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.request);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.request);
  }
}

// The bash script, loaded into a real bash, completes through the built program.
TEST(CliProgram, TheBashScriptCompletesInBash) {
  const std::string bin_dir = std::filesystem::path(KESTRELLE_BIN).parent_path().string();
  struct Case {
    std::string words;  // COMP_WORDS
    int cword;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"kestrelle li", 1, "list\n"},
      {"kestrelle account i", 2, "import\n"},
      {"kestrelle edit --editor = he", 4, "helix\n"},
  };
  for (const auto& c : cases) {
    std::string script = "source <(kestrelle completions bash) || exit 3\n"
                         "COMP_WORDS=(" + c.words + ")\n"
                         "COMP_CWORD=" + std::to_string(c.cword) + "\n"
                         "_kestrelle\n"
                         "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    CliOptions o = in_scratch_dir();
    auto r = test_support::run_program(
        {"/bin/bash", "--noprofile", "--norc", "-c", script},
        {.env = {{"PATH", bin_dir + ":/usr/bin:/bin"},
                 {"KESTRELLE_PATH", o.env.at("KESTRELLE_PATH")}}});
    EXPECT_EQ(r.out, c.out) << c.words << "\n" << describe(r);
    EXPECT_EQ(r.status, 0) << describe(r);
  }
}

TEST(CliProgram, StandardOutputThatFailsOtherwiseIsAPanic) {
  auto r = test_support::run_program(
      {"/bin/bash", "-c", "exec \"$0\" --version >/dev/full", KESTRELLE_BIN}, in_scratch_dir());
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("thread 'main' panicked at ")) << r.err;
  EXPECT_NE(r.err.find("failed printing to stdout: No space left on device"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.status, 101);
}

TEST(CliProgram, AReaderThatClosedStandardOutputIsNoError) {
  const std::vector<std::vector<std::string>> runs = {
      {"--help"},
      {"--version"},
      {"account", "export", "--help"},
      {"completions", "zsh"},
      {"complete", "bash", "1", "kestrelle", ""},
  };
  for (const auto& args : runs) {
    CliOptions o = in_scratch_dir();
    o.stdout_limit = 0;
    auto r = run_kestrelle(args, o);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << describe(r);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
  }
  // A refusal keeps its message and status.
  CliOptions o = in_scratch_dir();
  o.stdout_limit = 0;
  auto r = run_kestrelle({"rename", "a.md"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Missing required argument: new_name\n");
}

}  // namespace
