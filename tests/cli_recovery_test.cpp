// The built program after things went wrong: a failed account creation, a hostile data
// directory, surplus arguments, commands racing each other, a cancelled subscription.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ks/service/account_welcome.h"
#include "support/cli_runner.h"
#include "support/test_server.h"

namespace cli_recovery_test {
namespace {

namespace fs = std::filesystem;
using test_support::CliResult;
using test_support::CliSession;
using test_support::describe;

const std::string kCreating = "generating keys and checking for username availability...\n";
const std::string kCreated = "account created!\n";

// A name whose account starts without welcome documents, so that no sync runs at creation.
std::string plain_username(const std::string& stem) {
  static std::atomic<int> n{0};
  for (;;) {
    std::string name = stem + std::to_string(::getpid() % 10000) + "x" + std::to_string(n++);
    if (ks::service::welcome_variant(name) == 0) return name;
  }
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class CliRecoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new test_support::TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static test_support::TestServer* server_;
};

test_support::TestServer* CliRecoveryTest::server_ = nullptr;

// A creation that failed against a server that is down leaves its key kept; the next creation,
// at a server that answers, must go ahead and say where the old key went, in a form an import
// reads back.
TEST_F(CliRecoveryTest, AFailedCreationDoesNotLockTheDataDirectory) {
  CliSession s(server_->base_url());
  const std::string zed = plain_username("zed");
  auto down = s.run({"account", "new", zed}, {.env = {{"API_URL", "http://127.0.0.1:1"}}});
  ASSERT_EQ(down.status, 1) << describe(down);
  EXPECT_EQ(down.err, "Could not reach server\n");
  ASSERT_TRUE(fs::exists(s.data_dir() / "pending-account")) << describe(down);

  const std::string amy = plain_username("amy");
  auto made = s.run({"account", "new", amy});
  EXPECT_EQ(made.status, 0) << describe(made);
  EXPECT_EQ(made.out, kCreating + kCreated);
  const fs::path aside = s.data_dir() / ("unfinished-account-" + zed + ".key");
  EXPECT_NE(made.err.find("warning: "), std::string::npos) << made.err;
  EXPECT_NE(made.err.find(aside.string()), std::string::npos) << made.err;
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_FALSE(fs::exists(s.data_dir() / "pending-account"));
  auto who = s.run({"debug", "whoami"});
  EXPECT_EQ(who.out, amy + "\n") << describe(who);

  // The key set aside is the one the failed run made: its first line is an account record.
  std::ifstream in(aside);
  std::string record;
  std::getline(in, record);
  EXPECT_GT(record.size(), 40u);
}

TEST_F(CliRecoveryTest, ASecondAccountIsRefusedAndTheFirstStays) {
  CliSession s(server_->base_url());
  const std::string first = plain_username("fst");
  ASSERT_EQ(s.run({"account", "new", first}).status, 0);
  auto second = s.run({"account", "new", plain_username("snd")});
  EXPECT_EQ(second.status, 1) << describe(second);
  EXPECT_EQ(second.out, kCreating);
  EXPECT_EQ(second.err, "An account already exists\n");
  EXPECT_EQ(s.run({"debug", "whoami"}).out, first + "\n");
}

TEST_F(CliRecoveryTest, SurplusArgumentsAreRefusedBeforeAnythingRuns) {
  CliSession s(server_->base_url());
  ASSERT_EQ(s.run({"account", "new", plain_username("arg")}).status, 0);
  ASSERT_EQ(s.run({"new", "/t1.md"}).status, 0);
  ASSERT_EQ(s.run({"new", "/t2.md"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"delete", "-f", "/t1.md", "/t2.md"}, "Unexpected argument found /t2.md\n"},
      {{"cat", "/t1.md", "/t2.md"}, "Unexpected argument found /t2.md\n"},
      {{"rename", "/t1.md", "a.md", "b.md"}, "Unexpected argument found b.md\n"},
  };
  for (const auto& c : cases) {
    auto r = s.run(c.args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  auto listed = s.run({"list"});
  EXPECT_NE(listed.out.find("t1.md"), std::string::npos) << describe(listed);
  EXPECT_NE(listed.out.find("t2.md"), std::string::npos) << describe(listed);
}

TEST_F(CliRecoveryTest, TenConcurrentDuplicatesAllSucceedWithDistinctNames) {
  CliSession s(server_->base_url());
  ASSERT_EQ(s.run({"account", "new", plain_username("dup")}).status, 0);
  ASSERT_EQ(s.run({"write", "/x.md"}, {.input = "hello"}).status, 0);
  constexpr int kRuns = 10;
  std::vector<CliResult> results(kRuns);
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; ++i)
      runs.emplace_back([&, i] { results[i] = s.run({"duplicate", "/x.md"}); });
  }
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << describe(r);
  auto listed = s.run({"list"});
  std::set<std::string> copies;
  std::istringstream lines(listed.out);
  for (std::string l; std::getline(lines, l);)
    if (l.find("copy") != std::string::npos) copies.insert(l);
  EXPECT_EQ(copies.size(), static_cast<std::size_t>(kRuns)) << listed.out;
  auto copy = s.run({"cat", "/x copy 10.md"});
  EXPECT_EQ(copy.out, "hello") << describe(copy);
}

// The log is appended only to a regular file of its own: a link at its name is not followed and
// a FIFO does not block the command; the command runs without its log and says so.
TEST_F(CliRecoveryTest, TheLogFileIsNeverReachedThroughALinkOrAFifo) {
  for (const std::string what : {"link", "fifo"}) {
    CliSession s(server_->base_url());
    fs::create_directories(s.data_dir());
    const fs::path log = s.data_dir() / "kestrelle-cli.log";
    const fs::path target = s.data_dir() / "not-a-log.txt";
    { std::ofstream(target) << "mine\n"; }
    if (what == "link") {
      fs::create_symlink(target, log);
    } else {
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    }
    auto r = s.run({"account", "new", plain_username("log")});
    EXPECT_EQ(r.status, 0) << what << ": " << describe(r);
    EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(read_text(target), "mine\n") << what;
    EXPECT_EQ(s.run({"debug", "whoami"}).status, 0) << what;
  }
}

TEST_F(CliRecoveryTest, PremiumLastsAfterUnsubscribingUntilThePeriodEnds) {
  CliSession s(server_->base_url());
  ASSERT_EQ(s.run({"account", "new", plain_username("sub")}).status, 0);
  ASSERT_EQ(s.run({"account", "subscribe"}).status, 0);
  auto cancel = s.run({"account", "unsubscribe"}, {.input = "y\n"});
  ASSERT_EQ(cancel.status, 0) << describe(cancel);
  auto status = s.run({"account", "status"});
  EXPECT_EQ(status.status, 0) << describe(status);
  EXPECT_NE(status.out.find("/ 30 GB"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("paid through: "), std::string::npos) << status.out;
}

// What the integrity check and the debug information log goes under the service's targets.
TEST_F(CliRecoveryTest, DebugAndIntegrityLogUnderTheServiceTargets) {
  CliSession s(server_->base_url());
  ASSERT_EQ(s.run({"account", "new", plain_username("tgt")}).status, 0);
  const test_support::CliOptions loud{.env = {{"LOG_LEVEL", "debug"}}};
  ASSERT_EQ(s.run({"debug", "validate"}, loud).status, 0);
  ASSERT_EQ(s.run({"debug", "debuginfo"}, loud).status, 0);
  const std::string log = read_text(s.data_dir() / "kestrelle-cli.log");
  EXPECT_NE(log.find("vo_ra::service::integrity"), std::string::npos) << log;
  EXPECT_NE(log.find("vo_ra::service::debug"), std::string::npos) << log;
  EXPECT_EQ(log.find("vo_ra::integrity"), std::string::npos);
  EXPECT_EQ(log.find("vo_ra::debug"), std::string::npos);
}

}  // namespace
}  // namespace cli_recovery_test
