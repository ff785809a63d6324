// `account status`, `subscribe`, `billing` and `unsubscribe` of the built program against the
// local server (whose checkout subscribes at once and takes no payment).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/cli_runner.h"
#include "support/test_server.h"

namespace cli_billing_test {
namespace {

using test_support::CliSession;
using test_support::describe;

// The test's own steps can take over a minute on a loaded machine, so a sync "1 minute ago" (or
// more) reads as the "just now" these expectations were written for.
std::string synced_just_now(std::string out) {
  // "minutes?" takes both "1 minute ago" and "2 minutes ago". A time in seconds, hours or days
  // stays as it is, so a really stale sync time still fails the comparison.
  static const std::regex ago("files last synced: \\d+ minutes? ago\n");
  return std::regex_replace(out, ago, "files last synced: just now\n");
}

// One account goes through free, premium and cancelled, and each step relies on the state the one
// before left, so the order matters.
TEST(CliBilling, StatusOfAFreeThenAPremiumAccount) {
  // The cap is in bytes: 3250 is printed as 3.25 KB. It is set this low so that a few empty
  // documents, each adding 1 KB to the usage, are enough to cross it.
  test_support::TestServer server({"--free-data-cap", "3250"});
  CliSession s(server.base_url());
  ASSERT_EQ(s.run({"account", "new", "gina"}).status, 0);

  auto free = s.run({"account", "status"});
  EXPECT_EQ(free.status, 0) << describe(free);
  // The percentage is cut, not rounded: 1000 of 3250 bytes is 30.8% and reads 30%.
  EXPECT_EQ(synced_just_now(free.out),
            "username: gina\n"
            "files last synced: just now\n"
            "unsynced changes: none\n"
            "type: trial tier\n"
            "usage: 1 KB / 3.25 KB (30% utilized)\n");

  // Near the cap, with changes waiting; then over it.
  ASSERT_EQ(s.run({"new", "a.md"}).status, 0);
  ASSERT_EQ(s.run({"new", "b.md"}).status, 0);
  auto waiting = s.run({"account", "status"});
  // Usage counts what is still local: 1 KB synced plus 2 KB waiting gives 3 KB, 92% of the cap,
  // which brings the first warning.
  EXPECT_EQ(synced_just_now(waiting.out),
            "username: gina\n"
            "files last synced: just now\n"
            "unsynced changes: 2 files\n"
            "type: trial tier\n"
            "usage: 3 KB / 3.25 KB (92% utilized)\n"
            "unsynced usage: +2 KB (synced: 1 KB)\n"
            "warning: storage is nearly full\n")
      << describe(waiting);
  // Creating a document past the cap still succeeds locally; 4 KB of 3.25 KB shows as 123%, and
  // the warning changes to say that sync will fail.
  ASSERT_EQ(s.run({"new", "c.md"}).status, 0);
  auto over = s.run({"account", "status"});
  EXPECT_EQ(synced_just_now(over.out),
            "username: gina\n"
            "files last synced: just now\n"
            "unsynced changes: 3 files\n"
            "type: trial tier\n"
            "usage: 4 KB / 3.25 KB (123% utilized)\n"
            "unsynced usage: +3 KB (synced: 1 KB)\n"
            "warning: over the data cap, sync will fail until space is freed\n")
      << describe(over);

  // Subscribing: the link, then a paid account.
  auto sub = s.run({"account", "subscribe"});
  EXPECT_EQ(sub.status, 0) << describe(sub);
  EXPECT_EQ(sub.out, "finish subscribing in your browser:\n" + server.base_url() +
                         "/billing/checkout?user=gina\n");
  auto again = s.run({"account", "subscribe"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Your account is already premium\n");
  // The refusal leaves standard output empty, so no checkout link is offered a second time.
  EXPECT_EQ(again.out, "");

  auto premium = s.run({"account", "status"});
  EXPECT_EQ(premium.status, 0) << describe(premium);
  // A pattern is needed because the paid-through date varies. regex_match must cover the whole
  // output, so a storage warning left over from the free tier would fail here.
  EXPECT_TRUE(std::regex_match(
      synced_just_now(premium.out),
      std::regex("username: gina\nfiles last synced: just now\nunsynced changes: 3 files\n"
                 "type: Stripe, \\*4242\npaid through: [A-Z][a-z]+ \\d\\d, \\d{4}\n"
                 "usage: 4 KB / 30 GB \\(0% utilized\\)\n"
                 "unsynced usage: \\+3 KB \\(synced: 1 KB\\)\n")))
      << premium.out;

  auto billing = s.run({"account", "billing"});
  EXPECT_EQ(billing.out, "manage your billing in your browser:\n" + server.base_url() +
                             "/billing/portal?user=gina\n")
      << describe(billing);

  // Unsubscribing asks first; only "y" or "Y" goes on.
  for (const char* no : {"n\n", "yes\n", " y\n", "\n", ""}) {
    // The answer is compared untrimmed, so " y" declines, and so does the end of input ("").
    // Declining exits with 0. Had one of these cancelled, the "Y" below would be refused as a
    // repeat.
    auto kept = s.run({"account", "unsubscribe"}, {.input = no});
    EXPECT_EQ(kept.status, 0) << describe(kept);
    EXPECT_EQ(kept.out, "are you sure you would like to cancel your subscription? [y/n]: ");
  }
  // The carriage return before the line feed is not counted as part of the answer.
  auto cancel = s.run({"account", "unsubscribe"}, {.input = "Y\r\n"});
  EXPECT_EQ(cancel.status, 0) << describe(cancel);
  EXPECT_EQ(cancel.out,
            "are you sure you would like to cancel your subscription? [y/n]: "
            "cancelling subscription... \n"
            "canceled; premium lasts until the end of the period you paid for\n");
  auto twice = s.run({"account", "unsubscribe"}, {.input = "y\n"});
  EXPECT_EQ(twice.status, 1);
  // The refusal comes only after the confirmation, so the question and the progress line are
  // already on standard output.
  EXPECT_EQ(twice.out,
            "are you sure you would like to cancel your subscription? [y/n]: "
            "cancelling subscription... \n");
  EXPECT_EQ(twice.err, "Your subscription has already been cancelled\n");
}

TEST(CliBilling, WithoutAnAccountOrAServer) {
  test_support::TestServer server;
  CliSession fresh(server.base_url());
  for (const char* cmd : {"status", "subscribe", "billing", "unsubscribe"}) {
    auto r = fresh.run({"account", cmd});
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_EQ(r.err, "no account found, run kestrelle account import\n") << cmd;
    // Even unsubscribe prints nothing here: the missing account is noticed before the question is
    // asked.
    EXPECT_EQ(r.out, "") << cmd;
  }

  CliSession s(server.base_url());
  ASSERT_EQ(s.run({"account", "new", "erin"}).status, 0);
  auto portal = s.run({"account", "billing"});
  EXPECT_EQ(portal.status, 1);
  EXPECT_EQ(portal.err, "You do not have a premium subscription\n");
  auto not_premium = s.run({"account", "unsubscribe"}, {.input = "y\n"});
  EXPECT_EQ(not_premium.err, "You do not have a premium subscription\n");

  // The account had to be made while the server was still up; from here on only local data can be
  // read.
  server.stop();
  auto offline = s.run({"account", "status"});
  EXPECT_EQ(offline.status, 1);
  // Status prints the lines it knows locally before it asks the server for the rest, so a failure
  // leaves this partial output along with exit status 1.
  EXPECT_EQ(offline.out,
            "username: erin\nfiles last synced: just now\nunsynced changes: none\n");
  EXPECT_EQ(offline.err, "Could not reach server\n");
  auto sub = s.run({"account", "subscribe"});
  EXPECT_EQ(sub.err, "Could not reach server\n");
  EXPECT_EQ(sub.out, "");
}

}  // namespace
}  // namespace cli_billing_test
