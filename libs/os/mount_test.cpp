/*
 * Checks the mount helpers against the real file system and the real mount and umount commands,
 * with no NFS server involved. The folder tests work below a MountScratch, so they leave nothing
 * behind in the temporary directory. The mount test first prepares its folder and then aims at a
 * port without a listener, which makes the failure certain and leaves its text to be examined.
 */
#include "os/mount.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace os {
namespace {

namespace fs = std::filesystem;

// The process id and a random number in the name keep test runs going on side by side out of each
// other's folders.
struct MountScratch {
  fs::path dir = fs::temp_directory_path() / ("os-mount-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::random_device{}()));
  MountScratch() { fs::create_directories(dir); }
  ~MountScratch() {
    // The overload that takes an error code reports a failed cleanup there instead of throwing out
    // of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A loopback port that nothing listens on.
std::uint16_t unused_port() {
  // The port stays 0 in the address, so bind lets the kernel pick a free one and getsockname reads
  // back which. The socket never listens, and closing it gives the port up.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

TEST(MountPoint, CreatedPrivateOrRefusedWhenItIsNotOurFolder) {
  MountScratch t;
  // Two levels are missing here, so the loop over the parents has to create "a" before the mount
  // point itself.
  const auto fresh = t.dir / "a" / "kestrelle";
  ASSERT_TRUE(prepare_mount_point(fresh));
  struct stat st {};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(prepare_mount_point(fresh));  // there already: fine
  for (const auto& parent : {t.dir / "a"}) {
    ASSERT_EQ(::lstat(parent.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << parent << ": a parent made for it is private too";
  }
  // 0777 & 077 is not zero, which sends the next call into the branch that tightens the mode
  // through a descriptor.
  ASSERT_EQ(::chmod(fresh.c_str(), 0777), 0);
  ASSERT_TRUE(prepare_mount_point(fresh));
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "one open to others is made private";

  // The link leads to a folder that would pass on its own, so the refusal shows that the link
  // itself is looked at, not its target.
  const auto link = t.dir / "link";
  fs::create_directory_symlink(fresh, link);
  auto r = prepare_mount_point(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), link.string() + " is a symbolic link; refusing to mount there");

  const auto file = t.dir / "file";
  std::ofstream(file) << "x";
  r = prepare_mount_point(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), file.string() + " is not a folder; refusing to mount there");

  // Giving a folder to another user takes root, so the ownership check is exercised only then:
  // owner 4242 against effective user 0.
  if (::geteuid() == 0) {
    const auto theirs = t.dir / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    r = prepare_mount_point(theirs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), theirs.string() + " belongs to another user; refusing to mount there");
  }
}

TEST(Mount, OptionsAndAFailureCarryingTheCommandsOwnMessage) {
  EXPECT_EQ(nfs_mount_options(11111),
            "vers=3,proto=tcp,port=11111,mountport=11111,mountproto=tcp,nolock,soft");
  MountScratch t;
  const auto point = t.dir / "mnt";
  ASSERT_TRUE(prepare_mount_point(point));
  // Nothing serves this port, so no system can mount it.
  auto m = mount_nfs("127.0.0.1", unused_port(), point);
  ASSERT_FALSE(m);
  const std::string head = "could not mount 127.0.0.1:/ at " + point.string() + ": ";
  EXPECT_TRUE(m.error().starts_with(head)) << m.error();
  EXPECT_GT(m.error().size(), head.size()) << m.error();
  // The command may write several lines; each break and its indentation must have become one
  // space, so that the error fits on one log line.
  EXPECT_EQ(m.error().find_first_of("\n\r"), std::string::npos);
  EXPECT_EQ(m.error().find("  "), std::string::npos);
  EXPECT_FALSE(is_mounted(point));

  auto u = unmount(point);
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().starts_with("could not unmount " + point.string() + ": ")) << u.error();
}

TEST(Mount, CommandsReportStatusAndStandardError) {
  // Only "oops" may come back: standard output is discarded, and run_command leaves the line break
  // in place, since trimming is left to its callers.
  auto ok = run_command({"sh", "-c", "echo out; echo oops >&2; exit 3"});
  EXPECT_EQ(ok.status, 3);
  EXPECT_EQ(ok.err, "oops\n");
  // The spawn itself fails, so the status keeps its initial -1 and the text is made from the
  // program's name and the error code.
  auto missing = run_command({"no-such-command-for-os-tests"});
  EXPECT_EQ(missing.status, -1);
  EXPECT_FALSE(missing.err.empty());
  EXPECT_TRUE(is_mounted("/"));
}

}  // namespace
}  // namespace os
