// A document larger than the server takes in one request, made by another program on the data
// (`kestrelle write`): the syncs of the command line and the drive's first sync succeed, the
// rest reaches other devices, the document stays here as it was, and it goes once it is small
// enough. The limit is lowered to 4 MiB for the client (KS_MAX_REQUEST_BYTES) and the local
// server (--max-request-body) alike, so that a few MiB meet it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ks/core/test_support.h"
#include "support/cli_fixture.h"
#include "support/fs_client.h"
#include "support/fs_process.h"
#include "support/noise.h"

namespace drive_too_large_test {
namespace {

namespace sfs = std::filesystem;
using test_support::describe;
using test_support::FsProcess;
using test_support::noise;

constexpr const char* kLimit = "4194304";
const std::string kHeldBack =
    "warning: 1 document is larger than the server takes and stays on this device until it is "
    "smaller; the log names it\n";

std::string logs_of(const sfs::path& dir) {
  std::string all;
  for (const auto& e : sfs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename().string().find(".log") == std::string::npos)
      continue;
    std::ifstream in(e.path(), std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

class DriveTooLargeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(a.run({"account", "new", test_support::empty_welcome_username()}).status, 0);
  }
  // A run of the program with the lowered limit and the default log level (names redacted).
  test_support::CliResult run(const test_support::CliSession& s,
                              const std::vector<std::string>& args, std::string input = {}) {
    return s.run(args, {.env = {{"KS_MAX_REQUEST_BYTES", kLimit}, {"LOG_LEVEL", std::nullopt}},
                        .input = std::move(input)});
  }
  void ok(const test_support::CliSession& s, const std::vector<std::string>& args,
          std::string input = {}) {
    auto r = run(s, args, std::move(input));
    EXPECT_EQ(r.status, 0) << describe(r);
  }
  // Another device of the same account.
  std::unique_ptr<test_support::CliSession> other_device() {
    auto key = run(a, {"account", "export"});
    EXPECT_EQ(key.status, 0) << describe(key);
    auto b = std::make_unique<test_support::CliSession>(server.base_url());
    ok(*b, {"account", "import"}, key.out + "\n");
    return b;
  }

  test_support::TestServer server{
      {"--free-data-cap", "1000000000", "--max-request-body", kLimit}};
  test_support::CliSession a{server.base_url()};
  const std::string big = noise(6u << 20, 11);
};

TEST_F(DriveTooLargeTest, SyncHoldsBackOnlyTheContentTooLargeAndSendsItOnceItFits) {
  ok(a, {"write", "/kept.md"}, "kept");
  ok(a, {"write", "/big.bin"}, big);
  auto synced = run(a, {"sync"});
  EXPECT_EQ(synced.status, 0) << describe(synced);
  EXPECT_EQ(synced.err, kHeldBack) << describe(synced);
  const auto log = logs_of(a.data_dir());
  const auto warn = log.find("document held back: its content is larger than the server takes");
  ASSERT_NE(warn, std::string::npos) << log;
  const auto line = log.substr(warn, log.find('\n', warn) - warn);
  EXPECT_NE(line.find("<redacted>"), std::string::npos) << line;
  EXPECT_EQ(line.find("big.bin"), std::string::npos) << line;
  EXPECT_TRUE(run(a, {"cat", "/big.bin"}).out == big) << "the content stays as written";

  // Its record goes without the new content (a rename goes too), never a record whose body the
  // server lacks: the other device sees the file at its last-synced content, here none.
  ok(a, {"rename", "/big.bin", "huge.bin"});
  synced = run(a, {"sync"});
  EXPECT_EQ(synced.status, 0) << describe(synced);
  EXPECT_EQ(synced.err, kHeldBack);
  auto b = other_device();
  synced = run(*b, {"sync"});
  EXPECT_EQ(synced.status, 0) << describe(synced);
  EXPECT_EQ(synced.err, "");
  EXPECT_EQ(run(*b, {"cat", "/kept.md"}).out, "kept");
  auto held = run(*b, {"cat", "/huge.bin"});
  EXPECT_EQ(held.status, 0) << describe(held);
  EXPECT_EQ(held.out, "");

  // Small enough again: it goes, and the warning is gone.
  const std::string fits = noise(1u << 20, 12);
  ok(a, {"write", "/huge.bin"}, fits);
  synced = run(a, {"sync"});
  EXPECT_EQ(synced.status, 0) << describe(synced);
  EXPECT_EQ(synced.err, "") << describe(synced);
  ok(*b, {"sync"});
  EXPECT_TRUE(run(*b, {"cat", "/huge.bin"}).out == fits);
}

TEST_F(DriveTooLargeTest, TheDriveStartsWithADocumentTooLargeAndServesIt) {
  ok(a, {"write", "/kept.md"}, "kept");
  ok(a, {"write", "/big.bin"}, big);
  ks::test::TempDir home;
  auto env = test_support::fs_environment(a.data_dir(), home.path, test_support::free_port());
  env["KS_MAX_REQUEST_BYTES"] = kLimit;
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(env["KESTRELLE_DRIVE_PORT"]));
  FsProcess fs(env);
  ASSERT_TRUE(fs.ready()) << fs.output();
  EXPECT_NE(fs.output().find("WARN 1 document is larger than the server takes"), std::string::npos)
      << fs.output();
  {
    auto c = test_support::FsClient::mount(port);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->read("/big.bin", 0, 1u << 20) == big.substr(0, 1u << 20));
    EXPECT_TRUE(c->read("/big.bin", 5u << 20, 2u << 20) == big.substr(5u << 20));
    EXPECT_EQ(c->write("/new.md", 0, "made on the drive"), "");
  }
  EXPECT_EQ(fs.stop(SIGTERM), 0) << fs.output();
  EXPECT_EQ(fs.output().find("could not sync before stopping"), std::string::npos) << fs.output();

  auto b = other_device();
  ok(*b, {"sync"});
  EXPECT_EQ(run(*b, {"cat", "/kept.md"}).out, "kept");
  EXPECT_EQ(run(*b, {"cat", "/new.md"}).out, "made on the drive");
  EXPECT_TRUE(run(a, {"cat", "/big.bin"}).out == big);
}

}  // namespace
}  // namespace drive_too_large_test
