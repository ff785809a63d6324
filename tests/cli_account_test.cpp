// account new, import and export of kestrelle against the local server, with standard input and
// output redirected as a script would have them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ks/model/secret_key.h"
#include "ks/service/account_text.h"
#include "support/cli_fixture.h"

namespace {

using test_support::CliOptions;
using test_support::CliResult;
using test_support::CliSession;
using test_support::describe;
using test_support::empty_welcome_username;

const std::string kCreating = "generating keys and checking for username availability...\n";
const std::string kCreated = "account created!\n";
const std::string kImporting = "importing account...\n";
const std::string kImported = "account imported! next, try to sync by running: kestrelle sync\n";

std::vector<std::string> words_of(const std::string& phrase) {
  std::istringstream in(phrase);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// Sessions without an account: these tests make and import accounts themselves.
class CliAccountTest : public test_support::CliTest {
 protected:
  CliSession& session() {
    sessions_.push_back(std::make_unique<CliSession>(server().base_url()));
    return *sessions_.back();
  }
  void TearDown() override { server().set_faults(""); }

  std::vector<std::unique_ptr<CliSession>> sessions_;
};

TEST_F(CliAccountTest, NewExportAndImportRoundTrip) {
  auto& first = session();
  const std::string name = empty_welcome_username();
  auto made = first.run({"account", "new", name});
  EXPECT_EQ(made.out, kCreating + kCreated);
  EXPECT_EQ(made.err, "");
  EXPECT_EQ(made.status, 0);

  // Standard output is a pipe: no question, the key without a line feed, the phrase with one.
  auto key = first.run({"account", "export"});
  ASSERT_EQ(key.status, 0) << describe(key);
  EXPECT_EQ(key.err, "");
  EXPECT_EQ(key.out.size(), 44u) << key.out;
  EXPECT_TRUE(key.out.ends_with("=")) << key.out;
  EXPECT_EQ(first.run({"account", "export", "--skip-check"}).out, key.out);
  auto phrase = first.run({"account", "export", "--phrase", "--skip-check"});
  ASSERT_EQ(phrase.status, 0) << describe(phrase);
  EXPECT_TRUE(phrase.out.ends_with("\n"));
  EXPECT_EQ(words_of(phrase.out).size(), 24u) << phrase.out;
  EXPECT_EQ(phrase.out.find("  "), std::string::npos);
  EXPECT_EQ(first.run({"account", "export", "-p"}).out, phrase.out);

  // The same account comes back from the key or from the phrase however it is typed.
  std::string spaced_phrase = "  ";
  for (const auto& w : words_of(phrase.out)) spaced_phrase += w + " ,, ";
  for (const std::string& text : {key.out + "\n", "  " + key.out + " \r\n", phrase.out,
                                  spaced_phrase + "\n", key.out + "\nignored second line\n"}) {
    auto& other = session();
    auto imported = other.run({"account", "import"}, {.input = text});
    EXPECT_EQ(imported.out, kImporting + kImported) << text;
    EXPECT_EQ(imported.err, "") << text;
    EXPECT_EQ(imported.status, 0) << text;
    EXPECT_EQ(other.run({"account", "export"}).out, key.out);
    EXPECT_EQ(other.run({"account", "export", "--phrase"}).out, phrase.out);
  }

  // A second account in the same data directory is refused, either way.
  auto again = first.run({"account", "new", empty_welcome_username()});
  EXPECT_EQ(again.out, kCreating);
  EXPECT_EQ(again.err, "An account already exists\n");
  EXPECT_EQ(again.status, 1);
  auto reimport = first.run({"account", "import"}, {.input = key.out + "\n"});
  EXPECT_EQ(reimport.out, kImporting);
  EXPECT_EQ(reimport.err, "An account already exists\n");
  EXPECT_EQ(reimport.status, 1);

  // The name is taken now, in any case.
  auto& taken = session();
  auto r = taken.run({"account", "new", name});
  EXPECT_EQ(r.out, kCreating);
  EXPECT_EQ(r.err, "That username is not available\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(CliAccountTest, AccountNewRefusals) {
  struct Case {
    std::string username;
    std::string faults;  // of the server, for this case only
    std::string err;
  };
  const std::vector<Case> cases = {
      {std::string(33, 'a'), "", "That username is invalid\n"},
      {"bad name!", "", "That username is invalid\n"},
      {empty_welcome_username(), "/new-account-v2 endpoint Disabled times 1\n",
       "The server is not accepting this action at the moment, please try again later\n"},
      {empty_welcome_username(), "/new-account-v2 error ClientUpdateRequired times 1\n",
       "You must update your Kestrelle to do that\n"},
      {empty_welcome_username(), "/new-account-v2 drop times 1\n", "Could not reach server\n"},
  };
  for (const auto& c : cases) {
    server().set_faults(c.faults);
    auto& s = session();
    auto r = s.run({"account", "new", c.username});
    EXPECT_EQ(r.out, kCreating) << c.username << c.faults;
    EXPECT_EQ(r.err, c.err) << c.username << c.faults;
    EXPECT_EQ(r.status, 1) << c.username << c.faults;
    // Nothing was kept: the directory has no account afterwards.
    EXPECT_EQ(s.run({"account", "export"}).err, "no account found, run kestrelle account import\n");
  }
}

TEST_F(CliAccountTest, TheServerLocationComesFromTheFlagThenApiUrl) {
  // Nothing listens on the API_URL given here; the flag wins over it.
  auto& s = session();
  auto r = s.run({"account", "new", empty_welcome_username(), "--api_url=" + server().base_url()},
                 {.env = {{"API_URL", "http://127.0.0.1:9"}}});
  EXPECT_EQ(r.status, 0) << describe(r);
  auto& t = session();
  r = t.run({"account", "new", empty_welcome_username()},
            {.env = {{"API_URL", "http://127.0.0.1:9"}}});
  EXPECT_EQ(r.err, "Could not reach server\n");
  EXPECT_EQ(r.status, 1);
  r = t.run({"account", "import", "--api_url=http://127.0.0.1:9"},
            {.input = ks::service::account_key_text(ks::model::SecretKey::generate()) + "\n"});
  EXPECT_EQ(r.out, kImporting);
  EXPECT_EQ(r.err, "Could not reach server\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(CliAccountTest, AccountImportRefusals) {
  auto& owner = session();
  ASSERT_EQ(owner.run({"account", "new", empty_welcome_username()}).status, 0);
  auto phrase = words_of(owner.run({"account", "export", "--phrase"}).out);
  ASSERT_EQ(phrase.size(), 24u);
  std::string first_half, second_half, wrong_word;
  for (std::size_t i = 0; i < 24; ++i) {
    (i < 12 ? first_half : second_half) += phrase[i] + " ";
    wrong_word += (i == 5 ? std::string("notaword") : phrase[i]) + " ";
  }
  // The same words with the last one swapped for an earlier, different word: a checksum that
  // fails (almost always), or another key that has no account. (Swapping two equal words would
  // give the same phrase back, one time in 2048.)
  auto swapped_words = phrase;
  std::size_t other = 22;
  while (other > 0 && swapped_words[other] == swapped_words[23]) --other;
  ASSERT_NE(swapped_words[other], swapped_words[23]);
  std::swap(swapped_words[other], swapped_words[23]);
  std::string swapped;
  for (const auto& w : swapped_words) swapped += w + " ";

  struct Case {
    std::string input;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", "That account key is invalid\n"},
      {"\n", "That account key is invalid\n"},
      {"not a key\n", "That account key is invalid\n"},
      // Only the first line is read.
      {first_half + "\n" + second_half + "\n", "That account key is invalid\n"},
      {wrong_word + "\n", "Your private key phrase is wrong\n"},
      {ks::service::account_key_text(ks::model::SecretKey::generate()) + "\n",
       "You need an account to do that\n"},
  };
  for (const auto& c : cases) {
    auto& s = session();
    auto r = s.run({"account", "import"}, {.input = c.input});
    EXPECT_EQ(r.out, kImporting) << c.input;
    EXPECT_EQ(r.err, c.err) << c.input;
    EXPECT_EQ(r.status, 1) << c.input;
  }
  auto& s = session();
  auto r = s.run({"account", "import"}, {.input = swapped + "\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err == "Your private key phrase is wrong\n" ||
              r.err == "You need an account to do that\n")
      << r.err;

  // Bytes that are not text are refused before anything is imported.
  auto& t = session();
  r = t.run({"account", "import"}, {.input = "\xff\xfe\n"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("failed to read from stdin: ")) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST_F(CliAccountTest, ExportWithoutAnAccountAndToAClosedPipe) {
  auto& s = session();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"account", "export"}, {"account", "export", "--phrase"}}) {
    auto r = s.run(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no account found, run kestrelle account import\n");
    EXPECT_EQ(r.status, 1);
  }
  ASSERT_EQ(s.run({"account", "new", empty_welcome_username()}).status, 0);
  auto r = s.run({"account", "export", "--phrase"}, {.stdout_limit = 0});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  auto made = session().run({"account", "new", empty_welcome_username()}, {.stdout_limit = 0});
  EXPECT_EQ(made.status, 0) << describe(made);
  EXPECT_EQ(made.err, "");
}

// At a terminal the secret is shown only after a yes, and the typed secret never shows.
TEST_F(CliAccountTest, AtATerminal) {
  auto& s = session();
  ASSERT_EQ(s.run({"account", "new", empty_welcome_username()}).status, 0);
  const std::string key = s.run({"account", "export"}).out;
  const std::string phrase = s.run({"account", "export", "--phrase"}).out;
  const std::string key_q =
      "your private key is about to be visible. do you want to proceed? [y/n]: ";
  const std::string phrase_q =
      "your account phrase is about to be visible. do you want to proceed? [y/n]: ";

  struct Case {
    std::vector<std::string> args;
    std::string answer;
    std::string shown;  // what the terminal shows after the question and the echoed answer
  };
  const std::vector<Case> cases = {
      {{"account", "export"}, "y\n", key},
      {{"account", "export"}, "Y\n", key},
      {{"account", "export", "--phrase"}, "y\n", phrase},
      {{"account", "export"}, "yes\n", ""},
      {{"account", "export"}, "n\n", ""},
      {{"account", "export", "--phrase"}, "\n", ""},
  };
  for (const auto& c : cases) {
    const std::string& q = c.args.size() == 3 ? phrase_q : key_q;
    auto r = s.run(c.args, {.input = c.answer, .terminal = true, .type_after = q});
    std::string echoed = c.answer.substr(0, c.answer.size() - 1) + "\r\n";
    std::string shown = c.shown;
    if (shown.ends_with("\n")) shown = shown.substr(0, shown.size() - 1) + "\r\n";
    EXPECT_EQ(r.out, q + echoed + shown) << c.answer;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0) << describe(r);
  }
  // --skip-check asks nothing.
  auto r = s.run({"account", "export", "--skip-check"}, {.terminal = true});
  EXPECT_EQ(r.out, key);
  EXPECT_EQ(r.status, 0);

  // Import at a terminal, with no clipboard to try: the prompt, then nothing of what is typed.
  const std::string prompt = "paste your account key or phrase: ";
  for (const std::string& typed : {key, phrase.substr(0, phrase.size() - 1)}) {
    auto& t = session();
    r = t.run({"account", "import"},
              {.input = typed + "\n", .terminal = true, .type_after = prompt});
    EXPECT_EQ(r.out, prompt + "\r\n" + "importing account...\r\n" +
                         "account imported! next, try to sync by running: kestrelle sync\r\n");
    EXPECT_EQ(r.out.find(typed.substr(0, 8)), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(t.run({"account", "export"}).out, key);
  }
  auto& u = session();
  r = u.run({"account", "import"},
            {.input = "not a key\n", .terminal = true, .type_after = prompt});
  EXPECT_EQ(r.out, prompt + "\r\nimporting account...\r\n");
  EXPECT_EQ(r.err, "That account key is invalid\n");
  EXPECT_EQ(r.status, 1);
}

// At a terminal the clipboard is tried first, through the desktop's tool (here a stand-in for
// xclip that prints what the test put in the clipboard file).
TEST_F(CliAccountTest, AtATerminalTheClipboardIsTriedFirst) {
  auto& owner = session();
  ASSERT_EQ(owner.run({"account", "new", empty_welcome_username()}).status, 0);
  const std::string key = owner.run({"account", "export"}).out;

  const auto tools = owner.data_dir() / "tools";
  std::filesystem::create_directories(tools);
  const auto clip = owner.data_dir() / "clipboard";
  {
    std::ofstream x(tools / "xclip");
    x << "#!/bin/sh\nexec cat \"" << clip.string() << "\"\n";
  }
  std::filesystem::permissions(tools / "xclip", std::filesystem::perms::owner_all);
  auto set_clipboard = [&](const std::string& text) {
    std::ofstream(clip, std::ios::trunc) << text;
  };
  const CliOptions::Env desktop = {{"DISPLAY", ":0"}, {"PATH", tools.string() + ":/usr/bin:/bin"}};
  const std::string prompt = "paste your account key or phrase: ";

  // A valid key in the clipboard: no prompt at all.
  set_clipboard(key + "\n");
  auto& a = session();
  auto r = a.run({"account", "import"}, {.env = desktop, .terminal = true});
  EXPECT_EQ(r.out,
            "trying clipboard...\r\nimporting account...\r\n"
            "account imported! next, try to sync by running: kestrelle sync\r\n");
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(a.run({"account", "export"}).out, key);

  // Anything else: the reason is not shown, the prompt follows.
  set_clipboard("shopping list");
  auto& b = session();
  r = b.run({"account", "import"},
            {.env = desktop, .input = key + "\n", .terminal = true, .type_after = prompt});
  EXPECT_EQ(r.out,
            "trying clipboard...\r\nimporting account...\r\n"
            "clipboard did not contain a valid key.\r\n" +
                prompt +
                "\r\nimporting account...\r\n"
                "account imported! next, try to sync by running: kestrelle sync\r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0) << describe(r);

  // An account already here: the clipboard attempt fails quietly, the typed text says why.
  set_clipboard(key);
  r = b.run({"account", "import"},
            {.env = desktop, .input = key + "\n", .terminal = true, .type_after = prompt});
  EXPECT_EQ(r.out,
            "trying clipboard...\r\nimporting account...\r\n"
            "clipboard did not contain a valid key.\r\n" +
                prompt + "\r\nimporting account...\r\n");
  EXPECT_EQ(r.err, "An account already exists\n");
  EXPECT_EQ(r.status, 1);

  // Redirected input never looks at the clipboard.
  set_clipboard("shopping list");
  auto& c = session();
  r = c.run({"account", "import"}, {.env = desktop, .input = key + "\n"});
  EXPECT_EQ(r.out, kImporting + kImported);
  EXPECT_EQ(r.status, 0) << describe(r);
}

}  // namespace
