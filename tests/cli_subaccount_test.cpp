// The `subaccount` commands of the built program against the local server: made, listed with
// their usage, exported as key and phrase (the key signs a fresh data directory in as
// parent+label), deleted; and their refusals.
#include <gtest/gtest.h>

#include <string>

#include "support/cli_runner.h"
#include "support/test_server.h"

namespace cli_subaccount_test {
namespace {

using test_support::CliSession;
using test_support::describe;

// One account and one server carry through the whole test, so the order of steps matters: the
// listing expects exactly the three labels made before it, the key and phrase must be exported
// before `dora+ci` is deleted, and the last listing is empty only once all three are gone.
TEST(CliSubaccount, MadeListedExportedImportedDeleted) {
  test_support::TestServer server;
  CliSession s(server.base_url());
  ASSERT_EQ(s.run({"account", "new", "dora"}).status, 0);

  // Must run before the subscription, since the refusal depends on the account still being a free
  // one. The empty listing below also shows that the refused attempt left nothing behind.
  auto free = s.run({"subaccount", "new", "ci"});
  EXPECT_EQ(free.status, 1);
  EXPECT_EQ(free.err, "You do not have a premium subscription\n");
  ASSERT_EQ(s.run({"account", "subscribe"}).status, 0);

  auto empty = s.run({"subaccount", "list"});
  EXPECT_EQ(empty.out, "no sub-accounts.\n") << describe(empty);

  // The label is stored as `ci`, which is why asking for `ci` next collides with it.
  auto made = s.run({"subaccount", "new", "CI"});
  EXPECT_EQ(made.status, 0) << describe(made);
  EXPECT_EQ(made.out, "sub-account created: dora+ci\n");
  auto taken = s.run({"subaccount", "new", "ci"});
  EXPECT_EQ(taken.err, "That username is not available\n");

  // Lengths count bytes of the lower-cased name: 32 pass to the server, 33 are refused here.
  auto longest = s.run({"subaccount", "new", std::string(27, 'x')});
  // The limit covers the whole name: `dora+` is 5 bytes, so 27 more make 32 and the 28 tried next
  // make 33.
  EXPECT_EQ(longest.out, "sub-account created: dora+" + std::string(27, 'x') + "\n")
      << describe(longest);
  auto too_long = s.run({"subaccount", "new", std::string(28, 'x')});
  EXPECT_EQ(too_long.status, 1);
  EXPECT_EQ(too_long.err, "That username is invalid\n");
  auto greek = s.run({"subaccount", "new", "ΟΔΟΣ"});  // lower-cased with a final sigma
  EXPECT_EQ(greek.out, "sub-account created: dora+οδος\n") << describe(greek);
  auto blank = s.run({"subaccount", "new", ""});
  EXPECT_EQ(blank.err, "That username is invalid\n");

  auto listed = s.run({"subaccount", "list"});
  // The whole output is compared, so order counts; ci, x, ο is both the order of creation and byte
  // order.
  EXPECT_EQ(listed.out,
            "dora+ci\t1 KB\ndora+" + std::string(27, 'x') + "\t1 KB\ndora+οδος\t1 KB\n")
      << describe(listed);

  // Exports: to a pipe without a question; the name is lower-cased as a label is.
  auto key = s.run({"subaccount", "export", "dora+CI"});
  EXPECT_EQ(key.status, 0) << describe(key);
  // The exact size with `=` last leaves no room for a line end, so the import below adds its own.
  ASSERT_EQ(key.out.size(), 44u) << key.out;
  EXPECT_EQ(key.out.back(), '=');
  auto phrase = s.run({"subaccount", "export", "--phrase", "dora+ci"});
  EXPECT_EQ(phrase.status, 0) << describe(phrase);
  EXPECT_TRUE(phrase.out.ends_with("\n"));
  // Starts at 1 because words outnumber the spaces between them by one: 23 spaces give 24 words.
  std::size_t words = 1;
  for (char c : phrase.out) words += c == ' ';
  EXPECT_EQ(words, 24u) << phrase.out;
  EXPECT_EQ(s.run({"subaccount", "export", "dora+ci"}).out, key.out) << "derived again, the same";
  // The label alone does not name a sub-account; the parent and `+` are needed.
  auto unknown = s.run({"subaccount", "export", "ci"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "That username is not found\n");
  EXPECT_EQ(unknown.out, "");

  // A separate session, because the data directory of `s` already holds dora's account.
  CliSession tool(server.base_url());
  auto imported = tool.run({"account", "import"}, {.input = key.out + "\n"});
  EXPECT_EQ(imported.status, 0) << describe(imported);
  EXPECT_EQ(tool.run({"debug", "whoami"}).out, "dora+ci\n");
  auto sub_status = tool.run({"account", "status"});
  EXPECT_NE(sub_status.out.find("\ntype: sub-account\nusage: "), std::string::npos)
      << describe(sub_status);
  CliSession by_phrase(server.base_url());
  ASSERT_EQ(by_phrase.run({"account", "import"}, {.input = phrase.out}).status, 0);
  EXPECT_EQ(by_phrase.run({"debug", "whoami"}).out, "dora+ci\n");

  // Deleting asks unless --force; only "y" or "Y" goes on.
  for (const char* no : {"n\n", "yes\n", " y\n", ""}) {
    // Declining is not an error, hence status 0. The answer must match as a whole line: `yes` and
    // a leading space both decline, and so does input that ends at once. The sub-account survives
    // each round, so the next can ask again.
    auto kept = s.run({"subaccount", "delete", "dora+ci"}, {.input = no});
    EXPECT_EQ(kept.status, 0) << describe(kept);
    EXPECT_EQ(kept.out,
              "are you sure you want to delete 'dora+ci' and the files it owns? [y/n]: aborted.\n");
  }
  // A carriage return before the line end is tolerated, and the question repeats the name as
  // typed, though the lower-cased one is deleted.
  auto deleted = s.run({"subaccount", "delete", "DORA+CI"}, {.input = "y\r\n"});
  EXPECT_EQ(deleted.status, 0) << describe(deleted);
  EXPECT_EQ(deleted.out,
            "are you sure you want to delete 'DORA+CI' and the files it owns? [y/n]: ");
  auto forced = s.run({"subaccount", "delete", "--force", "dora+" + std::string(27, 'x')});
  EXPECT_EQ(forced.status, 0) << describe(forced);
  EXPECT_EQ(forced.out, "");
  ASSERT_EQ(s.run({"subaccount", "delete", "--force", "DORA+ΟΔΟΣ"}).status, 0)
      << "the name is lower-cased as the label was";
  EXPECT_EQ(s.run({"subaccount", "list"}).out, "no sub-accounts.\n");
  // `--force` skips the question, not the look-up of the name.
  auto gone = s.run({"subaccount", "delete", "--force", "dora+ci"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "That username is not found\n");
}

// Covers two separate failures: no account in the data directory, then an account whose server has
// stopped.
TEST(CliSubaccount, WithoutAnAccountOrAServer) {
  test_support::TestServer server;
  CliSession fresh(server.base_url());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"subaccount", "new", "a"},
           {"subaccount", "list"},
           {"subaccount", "export", "x+a"},
           {"subaccount", "delete", "x+a"}}) {
    // `x+a` was never made, yet the error is about the account: that check comes before any
    // look-up of the name.
    auto r = fresh.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no account found, run kestrelle account import\n");
    EXPECT_EQ(r.out, "");
  }
  CliSession s(server.base_url());
  ASSERT_EQ(s.run({"account", "new", "erin"}).status, 0);
  // Stopped only after the account is made, so the listing gets past the account check and fails
  // on reaching the server.
  server.stop();
  auto offline = s.run({"subaccount", "list"});
  EXPECT_EQ(offline.err, "Could not reach server\n");
  EXPECT_EQ(offline.out, "");
}

}  // namespace
}  // namespace cli_subaccount_test
