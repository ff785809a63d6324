// kestrelle started the way a careless script or an attacker might start it: with standard
// descriptors closed, with credentials in the server address.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_fixture.h"

namespace {

using test_support::CliOptions;
using test_support::CliSession;
using test_support::describe;

// Every byte of every file under `dir`; without the database's own files when `logs_only`
// (the database keeps the server address as it was given).
std::string hostile_env_all_files(const std::filesystem::path& dir, bool logs_only = false) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    if (logs_only && (e.path().extension() != ".log" ||
                      e.path().filename().string().starts_with("db."))) {
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out += text.str();
  }
  return out;
}

class CliHostileEnvTest : public test_support::CliTest {};

// A descriptor the parent closed is not handed to the log or the database: the exported key
// and the error sentences reach no file of the data directory, the database still opens, and a
// closed standard input reads as an empty one.
TEST_F(CliHostileEnvTest, ClosedStandardDescriptorsReachNoFile) {
  CliSession s(server().base_url());
  ASSERT_EQ(s.run({"account", "new", test_support::empty_welcome_username()}).status, 0);
  const std::string key = s.run({"account", "export"}).out;
  ASSERT_EQ(key.size(), 44u) << key;
  const auto missing = s.run({"cat", "/missing.md"});
  ASSERT_EQ(missing.status, 1) << describe(missing);
  ASSERT_FALSE(missing.err.empty());
  const CliOptions env{.env = {{"KESTRELLE_PATH", s.data_dir().string()},
                               {"API_URL", server().base_url()},
                               {"LOG_LEVEL", "trace"}}};
  const auto closed = [&](int fd, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "exec \"$0\" \"$@\" " + std::to_string(fd) + "<&-",
                                     KESTRELLE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_program(argv, env);
  };
  for (const int fd : {0, 1, 2}) {
    auto exported = closed(fd, {"account", "export"});
    if (fd == 1) {
      // Nobody got the key: a failed write, not a success.
      EXPECT_EQ(exported.status, 101) << describe(exported);
    } else {
      EXPECT_EQ(exported.status, 0) << fd << describe(exported);
      EXPECT_EQ(exported.out, key) << fd;
    }
    auto failed = closed(fd, {"cat", "/missing.md"});
    EXPECT_EQ(failed.status, 1) << fd << describe(failed);
    const std::string files = hostile_env_all_files(s.data_dir());
    EXPECT_EQ(files.find(key), std::string::npos) << "the key went into a file, fd " << fd;
    EXPECT_EQ(files.find(missing.err), std::string::npos) << "an error went into a file, fd " << fd;
    EXPECT_EQ(s.run({"account", "export"}).out, key) << fd;
  }

  CliSession fresh(server().base_url());
  const auto typed_nothing = fresh.run({"account", "import"}, {.input = ""});
  const CliOptions fresh_env{
      .env = {{"KESTRELLE_PATH", fresh.data_dir().string()}, {"API_URL", server().base_url()}}};
  const auto no_input = test_support::run_program(
      {"/bin/sh", "-c", "exec \"$0\" account import 0<&-", KESTRELLE_BIN}, fresh_env);
  EXPECT_EQ(no_input.status, typed_nothing.status) << describe(no_input);
  EXPECT_EQ(no_input.err, typed_nothing.err) << describe(no_input);
}

// Output to a standard output that was closed at start reaches nobody, so it is a failed write
// like one to a full disk: the "failed printing to stdout" panic of the shared writer, or the
// system's sentence where a command reports its own write. Before, such output went into
// /dev/null and the command said it had succeeded.
TEST_F(CliHostileEnvTest, OutputToAClosedStandardOutputFails) {
  auto s = signed_in();
  ok(*s, {"write", "a.md"}, {.input = "some text"});
  const CliOptions env{
      .env = {{"KESTRELLE_PATH", s->data_dir().string()}, {"API_URL", server().base_url()}}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // found in standard error
  };
  const std::vector<Case> cases = {
      {{"account", "export", "-s"}, 101, "failed printing to stdout: Bad file descriptor"},
      {{"account", "export", "--phrase"}, 101, "failed printing to stdout: Bad file descriptor"},
      {{"list"}, 101, "failed printing to stdout: Bad file descriptor"},
      {{"--version"}, 101, "failed printing to stdout: Bad file descriptor"},
      {{"cat", "a.md"}, 1, "Bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", KESTRELLE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = test_support::run_program(argv, env);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << describe(r);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << ::testing::PrintToString(c.args) << r.err;
  }
  // Standard error and input closed at start stay harmless.
  for (const std::string redirect : {"2>&-", "0<&-"}) {
    auto r = test_support::run_program(
        {"/bin/sh", "-c", "exec \"$0\" cat a.md " + redirect, KESTRELLE_BIN}, env);
    EXPECT_EQ(r.status, 0) << redirect << describe(r);
    EXPECT_EQ(r.out, "some text") << redirect;
  }
}

// user:password in the server address is the user's to send to the server, never the log's
// or the debug report's.
TEST_F(CliHostileEnvTest, CredentialsInTheServerAddressAreNotLogged) {
  const std::string plain = server().base_url();
  ASSERT_EQ(plain.rfind("http://", 0), 0u) << plain;
  const std::string with_credentials = "http://carol:s3cr3t-w0rd@" + plain.substr(7);
  CliSession s(with_credentials);
  const CliOptions loud{.env = {{"LOG_LEVEL", "debug"}}};
  const std::string name = test_support::empty_welcome_username();
  auto made = s.run({"account", "new", name}, loud);
  ASSERT_EQ(made.status, 0) << describe(made);
  CliSession nowhere("http://carol:s3cr3t-w0rd@127.0.0.1:9");
  auto unreachable = nowhere.run({"account", "new", test_support::empty_welcome_username()}, loud);
  EXPECT_EQ(unreachable.status, 1) << describe(unreachable);
  auto info = s.run({"debug", "debuginfo"}, loud);
  EXPECT_EQ(info.status, 0) << describe(info);
  EXPECT_EQ(info.out.find("s3cr3t"), std::string::npos) << info.out;
  for (const auto* dir : {&s, &nowhere}) {
    const std::string files = hostile_env_all_files(dir->data_dir(), true);
    EXPECT_EQ(files.find("s3cr3t"), std::string::npos) << files;
    EXPECT_NE(files.find("http://***@127.0.0.1:"), std::string::npos) << files;
  }
}

}  // namespace
