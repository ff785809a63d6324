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

  // The seed copy of the data directory is private.
  const auto copy = sfs::path(home.str()) / ".kestrelle" / "drive";
  ASSERT_TRUE(sfs::is_directory(copy));
  EXPECT_EQ(ks::test::mode_of(copy) & 0777, 0700u);
  for (const auto& e : sfs::recursive_directory_iterator(copy)) {
    const auto mode = ks::test::mode_of(e.path()) & 0777;
    EXPECT_EQ(mode, e.is_directory() ? 0700u : 0600u) << e.path();
  }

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

}  // namespace
}  // namespace cli_fs_test
