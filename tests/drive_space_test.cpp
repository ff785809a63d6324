// The running `kestrelle fs` against the space it has: the memory the machine gives it for
// written files (KESTRELLE_DRIVE_MEMORY here, as a small machine would have less) and the data
// cap of the account. What it cannot store it refuses at the WRITE, with NOSPC, and serves on;
// what it answered for it can store and sync, so that it starts again.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>

#include "ks/core/test_support.h"
#include "support/cli_fixture.h"
#include "support/fs_client.h"
#include "support/fs_process.h"
#include "support/noise.h"

namespace drive_space_test {
namespace {

using test_support::CliSession;
using test_support::describe;
using test_support::FsProcess;
using test_support::noise;

class DriveSpaceTest : public test_support::CliTest {
 protected:
  std::map<std::string, std::string> fs_env(const CliSession& s) {
    return test_support::fs_environment(s.data_dir(), home.path, port);
  }
  std::unique_ptr<test_support::FsClient> client() { return test_support::FsClient::mount(port); }

  ks::test::TempDir home;
  std::uint16_t port = test_support::free_port();
};

// The drive's log says why it refused a WRITE (libnfs does not tell).
bool said(FsProcess& fs, const std::string& line) {
  return fs.output().find(line) != std::string::npos;
}
constexpr std::string_view kPastMemory = "WARN a write past what this machine can store";
constexpr std::string_view kPastLargest = "WARN a write past the largest document";
constexpr std::string_view kPastCap = "WARN a write past the account's data cap";

// A machine that gives the drive 64 MiB for written files (a quarter of which is the largest
// file): storing n bytes written over a stored version of m takes 4n + 2m.
TEST_F(DriveSpaceTest, AWriteFarPastTheEndIsHeldAsALengthAndWhatCannotBeStoredIsNoSpace) {
  // An account with room: the local server gives a free one 1 MB.
  test_support::TestServer roomy({"--free-data-cap", "1000000000"});
  CliSession s(roomy.base_url());
  ASSERT_EQ(s.run({"account", "new", test_support::empty_welcome_username()}).status, 0);
  constexpr std::size_t kMiB = 1u << 20;
  const std::string stored(12 * kMiB, 's');
  ok(s, {"write", "/stored.bin"}, {.input = stored});
  auto env = fs_env(s);
  env["KESTRELLE_DRIVE_MEMORY"] = std::to_string(64 * kMiB);
  FsProcess fs(env);
  ASSERT_TRUE(fs.ready()) << fs.output();
  auto c = client();
  ASSERT_TRUE(c);
  // 12 MiB of zeros before two bytes: 48 MiB to store, not 12 held now.
  EXPECT_EQ(c->write("/far.bin", 12 * kMiB, "zz"), "");
  EXPECT_EQ(c->read("/far.bin", 12 * kMiB - 2, 10), std::string("\0\0zz", 4));
  // An edit of the stored 12 MiB would take 72 to store.
  EXPECT_NE(c->write("/stored.bin", 0, "x"), "");
  EXPECT_NE(c->write("/past.bin", 16 * kMiB, "z"), "") << "past the largest file";
  EXPECT_EQ(c->write("/small.md", 0, "small"), "") << "and it serves on";
  c.reset();
  EXPECT_TRUE(fs.running()) << fs.output();
  EXPECT_EQ(fs.stop(SIGTERM), 0) << fs.output();
  EXPECT_TRUE(said(fs, std::string(kPastMemory) + " of written documents at once (67108864 bytes)"))
      << fs.output();
  EXPECT_TRUE(said(fs, std::string(kPastLargest) + " this drive can store (16777216 bytes)"));
  EXPECT_FALSE(said(fs, std::string(kPastCap)));

  auto far = s.run({"cat", "/far.bin"});
  EXPECT_EQ(far.status, 0) << describe(far);
  EXPECT_TRUE(far.out == std::string(12 * kMiB, '\0') + "zz") << far.out.size();
  EXPECT_TRUE(s.run({"cat", "/stored.bin"}).out == stored);
  expect_ok(s, {"cat", "/small.md"}, "small");
}

// A trial account of 1 MB: the drive answered for two files of 900 KiB it could never sync, and
// then would not start again because its first sync failed.
TEST_F(DriveSpaceTest, AWritePastTheAccountsCapIsNoSpaceAndTheDriveStartsAgain) {
  test_support::TestServer capped({"--free-data-cap", "1000000"});
  CliSession s(capped.base_url());
  ASSERT_EQ(s.run({"account", "new", test_support::empty_welcome_username()}).status, 0);
  const auto env = fs_env(s);
  const auto file = noise(900 * 1024, 4242);
  {
    FsProcess fs(env);
    ASSERT_TRUE(fs.ready()) << fs.output();
    auto c = client();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->write("/one.bin", 0, file), "");
    EXPECT_NE(c->write("/two.bin", 0, file), "");
    EXPECT_EQ(c->write("/note.md", 0, "what fits"), "");
    c.reset();
    EXPECT_EQ(fs.stop(SIGTERM), 0) << fs.output();
    EXPECT_TRUE(said(fs, std::string(kPastCap) + " (1000000 bytes;")) << fs.output();
    EXPECT_FALSE(said(fs, std::string(kPastMemory)));
    EXPECT_EQ(fs.output().find("could not sync before stopping"), std::string::npos)
        << fs.output();
  }
  {
    FsProcess fs(env);
    ASSERT_TRUE(fs.ready()) << fs.output();
    auto c = client();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->read("/one.bin", 0, file.size()) == file);
    c.reset();
    EXPECT_EQ(fs.stop(SIGTERM), 0) << fs.output();
  }
  // An account over its cap by other means still keeps the drive from starting, in the words
  // of the cap.
  ok(s, {"write", "/more.bin"}, {.input = file});
  FsProcess over(env);
  EXPECT_EQ(over.finish(), 1) << over.output();
  EXPECT_NE(over.output().find("the drive's first sync failed: You're out of space"),
            std::string::npos)
      << over.output();
  EXPECT_EQ(over.output().find("INFO ready\n"), std::string::npos);
}

}  // namespace
}  // namespace drive_space_test
