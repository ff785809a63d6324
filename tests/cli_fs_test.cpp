// kestrelle fs as a user runs it: it asks, copies the data directory for the drive, starts, says
// "ready" once it listens, reports that it could not mount (this machine has no NFS client in
// its kernel), serves libnfs, and on SIGTERM stores and syncs what was written and exits 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nfsc/libnfs.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ks/core/test_support.h"
#include "support/cli_fixture.h"
#include "support/fs_process.h"

namespace cli_fs_test {
namespace {

namespace sfs = std::filesystem;
using test_support::CliSession;
using test_support::describe;
using test_support::FsProcess;

class CliFsTest : public test_support::CliTest {
 protected:
  void SetUp() override {
    session_ = signed_in();
    ASSERT_FALSE(HasFailure());
    port = test_support::free_port();
    env = {{"KESTRELLE_PATH", session().data_dir().string()},
           {"HOME", home.str()},
           {"KESTRELLE_DRIVE_PORT", std::to_string(port)},
           {"KESTRELLE_DRIVE_MOUNT", (sfs::path(home.str()) / "mnt").string()},
           {"NO_COLOR", "1"}};
  }
  const CliSession& session() const { return *session_; }

  std::unique_ptr<CliSession> session_;
  ks::test::TempDir home;
  std::uint16_t port = 0;
  std::map<std::string, std::string> env;
};

TEST_F(CliFsTest, StartsServesAndStopsOnSigtermWithWhatWasWrittenSynced) {
  FsProcess fs(env);
  ASSERT_TRUE(fs.wait_for("INFO ready\n")) << fs.output();
  const auto& out = fs.output();
  EXPECT_TRUE(out.starts_with("ks-fs is in it's early stages")) << out;
  // The start-up's lines, in their order.
  std::size_t at = 0;
  for (const char* line : {"Press Y to proceed.\n", "startup", "syncing: SyncStarted",
                           "preparing cache, are you release build?", "cache ready",
                           "registering sig handler", "creating server", "mounting",
                           "could not mount 127.0.0.1:/ at ", "INFO ready\n"}) {
    const auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " after byte " << at << " of:\n" << out;
    at = found;
  }
  EXPECT_NE(out.find("    at "), std::string::npos) << "the source line of each event";
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << "NO_COLOR";

  // KESTRELLE_PATH names the directory the drive runs on: nothing is copied into HOME.
  EXPECT_FALSE(sfs::exists(sfs::path(home.str()) / ".kestrelle"));

  // A client writes a file through the drive.
  auto* nfs = nfs_init_context();
  const auto p = std::to_string(port);
  auto* url = nfs_parse_url_dir(
      nfs, ("nfs://127.0.0.1/?nfsport=" + p + "&mountport=" + p + "&version=3").c_str());
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(nfs_mount(nfs, url->server, url->path), 0) << nfs_get_error(nfs);
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs, "/from-nfs.md", 0644, &fh), 0) << nfs_get_error(nfs);
  ASSERT_EQ(nfs_pwrite(nfs, fh, 0, 12, "through nfs\n"), 12);
  nfs_close(nfs, fh);
  nfs_destroy_url(url);
  nfs_umount(nfs);
  nfs_destroy_context(nfs);

  EXPECT_EQ(fs.stop(SIGTERM), 0) << fs.output();
  EXPECT_NE(fs.output().find("stopping"), std::string::npos) << fs.output();

  // Stored in the data directory the drive ran on (KESTRELLE_PATH: the command line's) and
  // synced: a second device of the account sees it.
  auto cat = session().run({"cat", "/from-nfs.md"});
  EXPECT_EQ(cat.out, "through nfs\n") << describe(cat);
  auto key = session().run({"account", "export", "--skip-check"});
  ASSERT_EQ(key.status, 0) << describe(key);
  CliSession other(server().base_url());
  ASSERT_EQ(other.run({"account", "import"}, {.input = key.out + "\n"}).status, 0);
  ASSERT_EQ(other.run({"sync"}).status, 0);
  EXPECT_EQ(other.run({"cat", "/from-nfs.md"}).out, "through nfs\n");
}

TEST_F(CliFsTest, RefusalsBeforeTheDriveStarts) {
  struct Case {
    const char* what;
    std::string input;
    bool take_port;
    std::string err;
  };
  const Case cases[] = {
      {"no consent", "yes\n", false, "Aborted.\n"},
      {"end of input", "", false, "Aborted.\n"},
      {"the port is taken", "Y\r\n", true, "could not serve the drive on 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    int taken = -1;
    if (c.take_port) {
      taken = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << c.what;
      ASSERT_EQ(::listen(taken, 1), 0);
    }
    FsProcess fs(env, {.input = c.input});
    EXPECT_EQ(fs.finish(), 1) << c.what << "\n" << fs.output();
    EXPECT_NE(fs.output().find(c.err), std::string::npos) << c.what << "\n" << fs.output();
    EXPECT_EQ(fs.output().find("INFO ready\n"), std::string::npos) << c.what;
    if (taken >= 0) ::close(taken);
  }
}

// Without KESTRELLE_PATH the drive has a data directory of its own in HOME, seeded from the
// command line's: private, topped up on later runs, and held by the drive while it runs.
class CliFsHomeTest : public CliFsTest {
 protected:
  void SetUp() override {
    CliFsTest::SetUp();
    if (HasFailure()) return;
    home_env(home_dir());
  }
  // `dir` as HOME, holding the command line's data directory of the session's account.
  void home_env(const sfs::path& dir) {
    sfs::create_directories(dir / ".kestrelle");
    sfs::copy(session().data_dir(), dir / ".kestrelle" / "cli", sfs::copy_options::recursive);
    env["HOME"] = dir.string();
    env["KESTRELLE_PATH"] = "";  // as if unset
  }
  sfs::path home_dir() const { return sfs::path(home.str()) / "user"; }
  sfs::path drive_dir(const sfs::path& h) const { return h / ".kestrelle" / "drive"; }
};

TEST_F(CliFsHomeTest, TheDriveRunsOnAPrivateCopyInHome) {
  const auto copy = drive_dir(home_dir());
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    FsProcess fs(env);
    ASSERT_TRUE(fs.ready()) << fs.output();
    ASSERT_TRUE(sfs::is_directory(copy));
    EXPECT_EQ(ks::test::mode_of(copy) & 0777, 0700u);
    for (const auto& e : sfs::recursive_directory_iterator(copy)) {
      const auto mode = ks::test::mode_of(e.path()) & 0777;
      EXPECT_EQ(mode, e.is_directory() ? 0700u : 0600u) << e.path();
    }
    EXPECT_TRUE(sfs::exists(copy / "drive.lock"));
    EXPECT_EQ(sfs::is_directory(copy / "cli"), run == 1) << "a later run tops up drive/cli";
    EXPECT_EQ(fs.stop(SIGTERM), 0) << fs.output();
  }
}

// Two drives on one data directory would restore, append to and empty one journal under each
// other: the second refuses, while the first runs and after it has ended however it ended.
TEST_F(CliFsTest, ASecondDriveOnOneDataDirectoryRefuses) {
  auto second_env = env;
  second_env["KESTRELLE_DRIVE_PORT"] = std::to_string(test_support::free_port());
  second_env["KESTRELLE_DRIVE_MOUNT"] = (sfs::path(home.str()) / "mnt2").string();
  const auto refused = "the drive is already running on " + session().data_dir().string() + "\n";
  {
    FsProcess first(env);
    ASSERT_TRUE(first.ready()) << first.output();
    FsProcess second(second_env);
    for (int i = 0; i < 600 && second.running(); ++i) {
      second.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(second.running()) << "it ends by itself\n" << second.output();
    EXPECT_EQ(second.finish(), 1) << second.output();
    EXPECT_NE(second.output().find(refused), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find("INFO ready\n"), std::string::npos);
    EXPECT_TRUE(first.running()) << first.output();
    EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
  }
  FsProcess after(second_env);
  ASSERT_TRUE(after.ready()) << after.output();
  EXPECT_EQ(after.stop(SIGTERM), 0) << after.output();
}

// Two started at once on one HOME, each making the first copy: one serves, the other refuses
// with the line above, never with a failed copy.
TEST_F(CliFsHomeTest, TwoStartedAtOnceOnOneHomeOneServesTheOtherRefuses) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto h = sfs::path(home.str()) / ("at-once-" + std::to_string(round));
    home_env(h);
    FsProcess a(env), b(env);
    // Until one of them has ended (the refusal comes before the drive starts).
    for (int i = 0; i < 1200 && a.running() && b.running(); ++i) {
      a.drain();
      b.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FsProcess& ended = a.running() ? b : a;
    FsProcess& serving = a.running() ? a : b;
    EXPECT_EQ(ended.finish(), 1) << ended.output();
    EXPECT_NE(ended.output().find("the drive is already running on " + drive_dir(h).string()),
              std::string::npos)
        << ended.output();
    EXPECT_EQ(ended.output().find("Directory not empty"), std::string::npos) << ended.output();
    ASSERT_TRUE(serving.ready()) << serving.output();
    EXPECT_EQ(serving.stop(SIGTERM), 0) << serving.output();
  }
}

}  // namespace
}  // namespace cli_fs_test
