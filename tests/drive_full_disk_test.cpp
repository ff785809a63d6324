// The running `kestrelle fs` on a data directory whose device fills up: a write the drive could
// not make durable, and said so, holds no space afterwards (neither in its journal nor as bodies
// of a store that failed), trying again does not take more, and once space is freed it stores
// and syncs. The device is a small tmpfs of the test's own (skipped where it cannot mount one).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drive/journal.h"
#include "ks/core/test_support.h"
#include "support/cli_fixture.h"
#include "support/fs_client.h"
#include "support/fs_process.h"
#include "support/noise.h"

namespace drive_full_disk_test {
namespace {

namespace sfs = std::filesystem;
using test_support::FsProcess;
using test_support::noise;

std::uint64_t free_bytes(const sfs::path& p) {
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Bodies of stores that never became a version.
std::vector<std::string> pending_bodies(const sfs::path& data) {
  std::vector<std::string> out;
  std::error_code ec;
  for (sfs::directory_iterator it(data / "documents", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.find(".pending") != std::string::npos) out.push_back(name);
  }
  return out;
}

class DriveFullDiskTest : public test_support::CliTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(session->run({"account", "new", test_support::empty_welcome_username()}).status, 0);
    device = sfs::path(home.str()) / "device";
    sfs::create_directories(device);
    if (::mount("tmpfs", device.c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted = true;
    data = device / "data";
    sfs::copy(session->data_dir(), data, sfs::copy_options::recursive);
  }
  void TearDown() override {
    if (mounted) ::umount2(device.c_str(), MNT_DETACH);
  }
  // Fills the device up to `left` free bytes.
  void fill_to(std::uint64_t left) {
    const auto have = free_bytes(device);
    ASSERT_GT(have, left);
    std::ofstream f(device / "filler", std::ios::binary);
    f << std::string(have - left, 'f');
    f.close();
    ASSERT_TRUE(f.good() || free_bytes(device) < left + 65536);
  }
  test_support::CliResult cli(const std::vector<std::string>& args) {
    return test_support::run_kestrelle(
        args, {.env = {{"KESTRELLE_PATH", data.string()}, {"API_URL", session->api_url()}}});
  }

  // An account with room (the local server gives a free one 1 MB): only the disk is short.
  test_support::TestServer roomy{{"--free-data-cap", "1000000000"}};
  std::unique_ptr<test_support::CliSession> session =
      std::make_unique<test_support::CliSession>(roomy.base_url());
  ks::test::TempDir home;
  sfs::path device, data;
  bool mounted = false;
  std::uint16_t port = test_support::free_port();
};

TEST_F(DriveFullDiskTest, AWriteThatCouldNotBeMadeDurableHoldsNoSpaceAndFreedSpaceSyncs) {
  const auto file = noise(6u << 20, 7);
  FsProcess fs(test_support::fs_environment(data, home.path, port));
  ASSERT_TRUE(fs.ready()) << fs.output();
  // Its log, taken in while the client works (a full pipe would stop the drive).
  struct Draining {
    FsProcess& fs;
    std::atomic<bool> stop = false;
    std::thread thread{[this] {
      while (!stop) {
        fs.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }};
    void end() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
    ~Draining() { end(); }
  } draining{fs};
  auto c = test_support::FsClient::mount(port);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->write("/fits.md", 0, "what fits"), "");
  fill_to(3u << 20);
  const auto before = free_bytes(device);
  std::error_code ec;
  // What the drive answered for (the small file, unless it is stored already) stays.
  const auto journaled = sfs::file_size(data / drive::kJournalFileName, ec);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_NE(c->write("/big.bin", 0, file), "") << "6 MiB do not fit in 3";
    // The client was told it failed: nothing of it is kept, in the journal or as bodies.
    EXPECT_LE(sfs::file_size(data / drive::kJournalFileName, ec), journaled);
    const auto bodies = pending_bodies(data);
    EXPECT_TRUE(bodies.empty()) << bodies.size() << " such as " << bodies.front();
    EXPECT_GE(free_bytes(device) + (256u << 10), before) << "what it holds does not grow";
  }
  EXPECT_EQ(c->read("/fits.md", 0, 100), "what fits");
  // Space freed: the same write goes through, and is synced when the drive stops.
  sfs::remove(device / "filler");
  EXPECT_EQ(c->write("/big.bin", 0, file), "");
  c.reset();
  draining.end();
  EXPECT_EQ(fs.stop(SIGTERM), 0) << fs.output();
  EXPECT_EQ(fs.output().find("could not sync before stopping"), std::string::npos) << fs.output();
  EXPECT_NE(fs.output().find("WARN a commit failed: the journal no longer holds"),
            std::string::npos)
      << "the disk, not something else, refused the writes:\n" << fs.output();
  auto synced = cli({"sync"});
  EXPECT_EQ(synced.status, 0) << test_support::describe(synced);
  auto cat = cli({"cat", "/big.bin"});
  EXPECT_TRUE(cat.out == file) << cat.out.size();
}

}  // namespace
}  // namespace drive_full_disk_test
