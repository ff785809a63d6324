// The running `kestrelle fs` as real programs use it through their NFS client: `mv` into another
// folder under a new name, a changed file's times, a save that renames a temporary file over
// the original and goes on writing through its descriptor, other `kestrelle` processes on the
// same data directory, and a file past what the service takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

// libnfs.h first: the others use its macros.
#include <nfsc/libnfs.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "ks/core/test_support.h"
#include "support/cli_fixture.h"
#include "support/fs_client.h"
#include "support/fs_process.h"

namespace drive_programs_test {
namespace {

using test_support::CliSession;
using test_support::describe;
using test_support::FsProcess;

// A libnfs client without its directory cache: every listing and lookup asks the drive.
class Client {
 public:
  explicit Client(std::uint16_t port) : nfs_(nfs_init_context()) {
    const auto p = std::to_string(port);
    url_ = nfs_parse_url_dir(nfs_, ("nfs://127.0.0.1/?nfsport=" + p + "&mountport=" + p +
                                    "&version=3&dircache=0")
                                       .c_str());
    mounted_ = url_ != nullptr && nfs_mount(nfs_, url_->server, url_->path) == 0;
  }
  ~Client() {
    if (url_) nfs_destroy_url(url_);
    nfs_umount(nfs_);
    nfs_destroy_context(nfs_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool mounted() const { return mounted_; }
  nfs_context* nfs() { return nfs_; }
  std::string error() { return nfs_get_error(nfs_); }

  // Makes `path` holding `content`, written and committed.
  void put(const std::string& path, const std::string& content) {
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_open2(nfs_, path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644, &fh), 0)
        << path << ": " << error();
    if (!content.empty()) {
      ASSERT_EQ(nfs_pwrite(nfs_, fh, 0, content.size(), content.data()),
                static_cast<int>(content.size()))
          << error();
    }
    ASSERT_EQ(nfs_fsync(nfs_, fh), 0) << error();
    nfs_close(nfs_, fh);
  }
  std::string get(const std::string& path) {
    nfsfh* fh = nullptr;
    if (nfs_open(nfs_, path.c_str(), O_RDONLY, &fh) != 0) return "<" + error() + ">";
    std::string out;
    char buf[65536];
    while (true) {
      const int n = nfs_pread(nfs_, fh, out.size(), sizeof buf, buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    nfs_close(nfs_, fh);
    return out;
  }
  std::set<std::string> names(const std::string& path) {
    std::set<std::string> out;
    nfsdir* dir = nullptr;
    if (nfs_opendir(nfs_, path.c_str(), &dir) != 0) return {"<" + error() + ">"};
    while (auto* e = nfs_readdir(nfs_, dir)) {
      const std::string n = e->name;
      if (n != "." && n != "..") out.insert(n);
    }
    nfs_closedir(nfs_, dir);
    return out;
  }
  // mtime and ctime as the drive reports them, in nanoseconds.
  std::pair<std::uint64_t, std::uint64_t> times(const std::string& path) {
    nfs_stat_64 st{};
    EXPECT_EQ(nfs_stat64(nfs_, path.c_str(), &st), 0) << path << ": " << error();
    return {st.nfs_mtime * 1'000'000'000 + st.nfs_mtime_nsec,
            st.nfs_ctime * 1'000'000'000 + st.nfs_ctime_nsec};
  }

 private:
  nfs_context* nfs_;
  nfs_url* url_ = nullptr;
  bool mounted_ = false;
};

// Takes in what a running drive writes while the test makes calls of it: it logs every call,
// and a pipe nobody reads would stop it. The test takes the process back (stop()) before it
// looks at the output or waits for it.
class Drainer {
 public:
  explicit Drainer(FsProcess& fs) : fs_(fs), thread_([this] {
    while (!stop_) {
      fs_.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  ~Drainer() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  FsProcess& fs_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

class DriveProgramsTest : public test_support::CliTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(HasFailure()) << "no account for the drive";
    start_drive();
    client = std::make_unique<Client>(port);
    ASSERT_TRUE(client->mounted()) << client->error();
  }
  void TearDown() override {
    client.reset();
    stop_drive();
  }
  void start_drive() {
    fs = std::make_unique<FsProcess>(test_support::fs_environment(session.data_dir(), home.path, port));
    ASSERT_TRUE(fs->ready()) << fs->output();
    drainer = std::make_unique<Drainer>(*fs);
  }
  // Stops it (SIGTERM) and expects it to end well; its output stays in `fs`.
  void stop_drive() {
    drainer.reset();
    if (fs && fs->running()) {
      EXPECT_EQ(fs->stop(SIGTERM), 0) << fs->output();
    }
  }
  nfs_context* nfs() { return client->nfs(); }

  std::unique_ptr<CliSession> session_ = signed_in();
  CliSession& session = *session_;
  ks::test::TempDir home;
  std::uint16_t port = test_support::free_port();
  std::unique_ptr<FsProcess> fs;
  std::unique_ptr<Drainer> drainer;
  std::unique_ptr<Client> client;
};

// RENAME succeeds whenever its end is a sound tree: the file's old name being taken in the
// folder it goes to is no reason to refuse (mv a/sub/f1 a/f10 next to a/f1).
TEST_F(DriveProgramsTest, AMoveUnderANewNameSucceedsWhereTheOldNameIsTaken) {
  ASSERT_EQ(nfs_mkdir(nfs(), "/a"), 0) << client->error();
  ASSERT_EQ(nfs_mkdir(nfs(), "/a/sub"), 0) << client->error();
  ASSERT_EQ(nfs_mkdir(nfs(), "/a/sub/d"), 0) << client->error();
  client->put("/a/f1", "stays");
  client->put("/a/d", "a document named as the folder");
  client->put("/a/sub/f1", "moves");
  client->put("/a/sub/f2", "moves back");
  ASSERT_EQ(nfs_rename(nfs(), "/a/sub/f1", "/a/f10"), 0) << client->error();
  EXPECT_EQ(client->names("/a"), (std::set<std::string>{"d", "f1", "f10", "sub"}));
  EXPECT_EQ(client->get("/a/f10"), "moves");
  EXPECT_EQ(client->get("/a/f1"), "stays");
  // A folder too, and the other way, up a folder and down again.
  ASSERT_EQ(nfs_rename(nfs(), "/a/sub/d", "/a/d2"), 0) << client->error();
  ASSERT_EQ(nfs_rename(nfs(), "/a/f1", "/a/sub/f2b"), 0) << client->error();
  EXPECT_EQ(client->names("/a"), (std::set<std::string>{"d", "d2", "f10", "sub"}));
  EXPECT_EQ(client->names("/a/sub"), (std::set<std::string>{"f2", "f2b"}));
  EXPECT_EQ(client->get("/a/sub/f2b"), "stays");
  // What still fails fails whole: a file into its own folder's child is a cycle, and nothing
  // moved.
  EXPECT_NE(nfs_rename(nfs(), "/a/sub", "/a/sub/f2c"), 0);
  EXPECT_EQ(client->names("/a/sub"), (std::set<std::string>{"f2", "f2b"}));
}

// A write moves mtime and ctime as the drive shows them, so that make, rsync and NFS clients'
// page caches see the change; what is stored is not touched by it.
TEST_F(DriveProgramsTest, AWriteMovesTheTimesTheDriveShows) {
  client->put("/t.md", "first");
  const auto [m0, c0] = client->times("/t.md");
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs(), "/t.md", O_WRONLY, &fh), 0) << client->error();
  ASSERT_EQ(nfs_pwrite(nfs(), fh, 0, 5, "again"), 5) << client->error();
  const auto [m1, c1] = client->times("/t.md");
  EXPECT_GT(m1, m0);
  EXPECT_GT(c1, c0);
  ASSERT_EQ(nfs_pwrite(nfs(), fh, 5, 6, " more."), 6) << client->error();
  ASSERT_EQ(nfs_fsync(nfs(), fh), 0) << client->error();
  nfs_close(nfs(), fh);
  const auto [m2, c2] = client->times("/t.md");
  EXPECT_GT(m2, m1);
  EXPECT_GE(c2, m2);
  EXPECT_EQ(client->get("/t.md"), "again more.");
}

// An editor's save: write and fsync keep.tmp, rename it over keep.txt, and go on writing
// through the same descriptor. The target keeps its identity and the source is gone, so from
// the rename on the source's handle names the target.
TEST_F(DriveProgramsTest, WritesThroughADescriptorOpenAcrossARenameOverAFileLandInIt) {
  client->put("/keep.txt", "the old version");
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open2(nfs(), "/keep.tmp", O_CREAT | O_WRONLY, 0644, &fh), 0) << client->error();
  ASSERT_EQ(nfs_pwrite(nfs(), fh, 0, 11, "first part "), 11) << client->error();
  ASSERT_EQ(nfs_fsync(nfs(), fh), 0) << client->error();
  ASSERT_EQ(nfs_rename(nfs(), "/keep.tmp", "/keep.txt"), 0) << client->error();
  ASSERT_EQ(nfs_pwrite(nfs(), fh, 11, 11, "second part"), 11) << client->error();
  ASSERT_EQ(nfs_fsync(nfs(), fh), 0) << client->error();
  nfs_close(nfs(), fh);
  EXPECT_EQ(client->names("/"), (std::set<std::string>{"keep.txt"}));
  EXPECT_EQ(client->get("/keep.txt"), "first part second part");
  client.reset();
  stop_drive();
  expect_ok(session, {"cat", "/keep.txt"}, "first part second part");
}

// `kestrelle write`, `delete` and `new` in other processes on the drive's data directory: the
// drive's next answer already shows them, not its next sync.
TEST_F(DriveProgramsTest, AnotherProcesssChangesAreSeenAtOnce) {
  ok(session, {"new", "/gone.md"});
  ok(session, {"write", "/changed.md"}, {.input = "before"});
  EXPECT_EQ(client->names("/"), (std::set<std::string>{"changed.md", "gone.md"}));
  ASSERT_EQ(client->get("/changed.md"), "before");
  ok(session, {"write", "/changed.md"}, {.input = "after, from another process"});
  EXPECT_EQ(client->get("/changed.md"), "after, from another process");
  ok(session, {"delete", "--force", "/gone.md"});
  EXPECT_EQ(client->names("/"), (std::set<std::string>{"changed.md"}));
  EXPECT_EQ(client->get("/gone.md").substr(0, 1), "<") << "no file of that name";
  ok(session, {"new", "/made.md"});
  ok(session, {"write", "/made.md"}, {.input = "new elsewhere"});
  EXPECT_EQ(client->names("/"), (std::set<std::string>{"changed.md", "made.md"}));
  EXPECT_EQ(client->get("/made.md"), "new elsewhere");
  nfs_stat_64 st{};
  ASSERT_EQ(nfs_stat64(nfs(), "/made.md", &st), 0) << client->error();
  EXPECT_EQ(st.nfs_size, 13u);
  // And the drive's own writes go on as before.
  client->put("/mine.md", "through the drive");
  EXPECT_EQ(client->get("/mine.md"), "through the drive");
}

// The service takes a document of so many bytes in one request: the drive refuses to make one
// larger with FBIG, instead of answering for a file that then keeps every sync from ending.
TEST_F(DriveProgramsTest, AFilePastWhatTheServiceTakesIsTooBig) {
  constexpr std::uint64_t kPast = std::uint64_t{600} << 20;
  client->put("/big.bin", "small");
  EXPECT_EQ(nfs_truncate(nfs(), "/big.bin", kPast), -EFBIG) << client->error();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs(), "/big.bin", O_WRONLY, &fh), 0) << client->error();
  EXPECT_LT(nfs_pwrite(nfs(), fh, kPast, 1, "z"), 0);
  nfs_close(nfs(), fh);
  nfs_stat_64 st{};
  ASSERT_EQ(nfs_stat64(nfs(), "/big.bin", &st), 0) << client->error();
  EXPECT_EQ(st.nfs_size, 5u);
  EXPECT_EQ(client->get("/big.bin"), "small");
  // It syncs, and starts again.
  client.reset();
  stop_drive();
  EXPECT_NE(fs->output().find("WARN a write past the largest document the service takes"),
            std::string::npos)
      << fs->output();
  EXPECT_EQ(fs->output().find("could not sync before stopping"), std::string::npos)
      << fs->output();
  start_drive();
}

}  // namespace
}  // namespace drive_programs_test
