/*
 * Tests the parser in two settings: against the real command tree, where exact refusal texts and
 * status 1 are compared, and against a small tree whose single leaf records what its handler
 * received. Every case enters through run_cli, so dispatch, parse_leaf and match_flag are
 * exercised together rather than one by one. The argument lists leave out the program's own name.
 */
#include "cli/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/help.h"
#include "cli/tree.h"

namespace kestrelle {
namespace {

// Built on first use and shared by the tests of the real tree, which only read it.
const Command& tree() {
  static const Command root = build_kestrelle_tree();
  return root;
}

CommandResult run(std::vector<std::string> args) {
  return run_cli(tree(), args);
}

TEST(Parser, RefusalsOfTheRealTreeCarryTheirTextsAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  // "-lr" is not split into two flags, since a short form is exactly two characters long. A
  // repeated flag fails in another spelling too: once -l has set long, -L finds no free flag.
  // After "/" the token --help is no longer first at its node and counts as an unknown flag. The
  // message for "--long=" starts with a space because the quoted value is empty. "--base=" is a
  // valid empty value to the parser, so its refusal comes from the command's handler.
  const std::vector<Case> cases = {
      {{"frobnicate"}, "frobnicate is not a valid subcommand"},
      {{"account", "--version"}, "--version is not a valid subcommand"},
      {{"account", "frob"}, "frob is not a valid subcommand"},
      {{"--Help"}, "--Help is not a valid subcommand"},
      {{"complete"}, "complete is not a valid subcommand"},
      {{"complete", "bash", "1"}, "complete is not a valid subcommand"},
      {{"list", "-lr"}, "Unexpected flag-like token found -lr"},
      {{"list", "-"}, "Unexpected flag-like token found -"},
      {{"list", "--"}, "Unexpected flag-like token found --"},
      {{"list", "-x"}, "Unexpected flag-like token found -x"},
      {{"list", "--long", "--long"}, "Unexpected flag-like token found --long"},
      {{"list", "-l", "-L"}, "Unexpected flag-like token found -L"},
      {{"list", "--version"}, "Unexpected flag-like token found --version"},
      {{"list", "/", "--help"}, "Unexpected flag-like token found --help"},
      {{"write", "doc.md", "--base", "read.md"}, "Unexpected flag-like token found --base"},
      {{"account", "new", "--api_url", "x"}, "Unexpected flag-like token found --api_url"},
      {{"edit", "--editor", "x"}, "Unexpected flag-like token found --editor"},
      {{"delete", "-target"}, "Unexpected flag-like token found -target"},
      {{"rename", "a"}, "Missing required argument: new_name"},
      {{"rename"}, "Missing required argument: target"},
      {{"account", "new"}, "Missing required argument: username"},
      {{"move", "a"}, "Missing required argument: dest"},
      {{"completions"}, "Missing required argument: shell"},
      {{"share", "accept", "abc", "/"}, "abc cannot be parsed for pending-share-id."},
      {{"share", "accept", "abc"}, "abc cannot be parsed for pending-share-id."},
      {{"share", "delete", "1234"}, "1234 cannot be parsed for share-id."},
      {{"list", "--long=maybe"}, "maybe cannot be parsed for long"},
      {{"list", "--long="}, " cannot be parsed for long"},
      {{"list", "--long=TRUE"}, "TRUE cannot be parsed for long"},
      {{"delete", "--force=1", "x"}, "1 cannot be parsed for force"},
      {{"completions", "tcsh"}, "unsuppored shell, choices are bash, zsh, and fish"},
      {{"write", "doc.md", "--base="}, "--base needs the file you read into, e.g. --base=read.md"},
      {{"write", "doc.md", "--base=read.md", "-a"}, "--append and --base can't be used together"},
      {{"search", "-query"}, "Unexpected flag-like token found -query"},
      {{"argument\xff"}, "argument argument\xEF\xBF\xBD is not valid unicode text"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(r.error().msg, c.msg) << testing::PrintToString(c.args);
    EXPECT_EQ(r.error().status, 1) << testing::PrintToString(c.args);
  }
}

// The empty path stands for the root. Each path is walked by hand to get the node and the full
// name that dispatch arrives at, such as "kestrelle share", because the expected help is rendered
// from both.
TEST(Parser, AGroupWithoutSubcommandAnswersItsHelpAsTheError) {
  for (std::vector<std::string> path : {std::vector<std::string>{},
                                        {"account"},
                                        {"debug"},
                                        {"share"},
                                        {"subaccount"},
                                        {"migrate-from"}}) {
    const Command* node = &tree();
    std::string full = "kestrelle";
    for (const auto& p : path) {
      // find gives a null pointer for an unknown name, so every path listed above has to exist in
      // the tree.
      node = node->find(p);
      full += " " + p;
    }
    auto r = run(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (CliError{render_help(*node, full), 1}));
  }
}

// A leaf of every input kind whose handler keeps what it was given.
struct Recorder {
  // Stays empty until the handler runs, which lets a test tell a refusal from a call.
  std::optional<std::vector<InputValue>> seen;
  Command tree;

  // The handler captures this, so a Recorder has to stay where it was constructed: the handler of
  // a copy would write into the original.
  Recorder() {
    Input with_default = text_arg("where", std::nullopt);
    // The defaulted positional is declared last because tokens fill positionals in order: with two
    // tokens, id and disk are set and where becomes "/".
    with_default.default_value = "/";
    // Reads every input back through the accessor for its kind, in the order the leaf declares
    // them, so that seen can be compared with a plain list.
    auto record = [this](const ParsedArgs& a) -> CommandResult {
      std::vector<InputValue> v;
      v.emplace_back(a.flag("force"));
      v.emplace_back(a.flag("read-only"));
      // An absent value flag is recorded as a default-constructed InputValue, written {} in the
      // expected lists.
      v.emplace_back(a.opt_text("api_url") ? InputValue(*a.opt_text("api_url")) : InputValue());
      v.emplace_back(a.opt_path("base") ? InputValue(*a.opt_path("base")) : InputValue());
      v.emplace_back(a.opt_editor("editor") ? InputValue(*a.opt_editor("editor")) : InputValue());
      v.emplace_back(a.id("id"));
      v.emplace_back(a.path("disk"));
      v.emplace_back(a.text("where"));
      seen = v;
      return {};
    };
    tree = group("t", "test",
                 {leaf("leaf", std::nullopt,
                       {bool_flag("force", std::nullopt), bool_flag("read-only", std::nullopt),
                        text_flag("api_url", std::nullopt), path_flag("base", std::nullopt),
                        editor_flag("editor", std::nullopt), id_arg("id", std::nullopt),
                        path_arg("disk", std::nullopt), std::move(with_default)},
                       record)});
  }
};

TEST(Parser, LeafValuesOfEveryKind) {
  const std::string id_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // The three rows below spell this id differently (with hyphens, as an upper-case URN, as bare
  // digits), and all of them must parse to this one value.
  const auto id = *base::Uuid::parse(id_text);
  struct Case {
    std::vector<std::string> tokens;
    std::vector<InputValue> want;
  };
  const std::vector<Case> cases = {
      {{id_text, "d"},
       {false, false, {}, {}, {}, id, std::filesystem::path("d"), std::string("/")}},
      {{"-F", "--read-only=true", "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8", "d", "w",
        "--api_url=", "--base=b.md", "--editor=HX"},
       {true, true, std::string(""), std::filesystem::path("b.md"), Editor(editor::Helix{}), id,
        std::filesystem::path("d"), std::string("w")}},
      {{"--force=false", "-r", "67e5504410b1426f9247bb680e5fe0c8", "d", "--editor=my editor -w",
        "--api_url=http://x=y"},
       {false,
        true,
        std::string("http://x=y"),
        {},
        Editor(editor::Custom{"my editor -w"}),
        id,
        std::filesystem::path("d"),
        std::string("/")}},
  };
  for (const auto& c : cases) {
    // A new Recorder for each case, so that values seen in an earlier one cannot satisfy the
    // check.
    Recorder rec;
    // The root of this tree is the group, so the leaf's name has to come first.
    std::vector<std::string> args{"leaf"};
    args.insert(args.end(), c.tokens.begin(), c.tokens.end());
    ASSERT_TRUE(run_cli(rec.tree, args).has_value()) << testing::PrintToString(c.tokens);
    ASSERT_TRUE(rec.seen);
    EXPECT_EQ(*rec.seen, c.want) << testing::PrintToString(c.tokens);
  }
}

TEST(Parser, ARefusedTokenStopsBeforeTheHandlerRuns) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  // The leaf has three positionals, so after the id, "d" fills disk, "w" fills where, and the next
  // plain token is surplus. With two surplus tokens the first is the one named, since parsing
  // stops there.
  const std::vector<Case> cases = {
      {{"leaf", "not-an-id", "d"}, "not-an-id cannot be parsed for id."},
      // A surplus positional token, wherever it stands among the flags.
      {{"leaf", id, "d", "w", "extra"}, "Unexpected argument found extra"},
      {{"leaf", id, "d", "w", "extra", "-f"}, "Unexpected argument found extra"},
      {{"leaf", "-f", id, "d", "w", "one", "two"}, "Unexpected argument found one"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto r = run_cli(rec.tree, c.args);
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.args);
    EXPECT_EQ(r.error().msg, c.msg);
    EXPECT_EQ(r.error().status, 1);
    // The error alone would not prove the order: a handler that had run first would have left its
    // values here.
    EXPECT_FALSE(rec.seen) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace kestrelle
