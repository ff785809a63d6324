// Whatever a hostile or confused file system leaves at the previous database's names, opening
// the database ends, succeeds, and keeps what was there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ks/core/core_db.h"
#include "ks/core/test_support.h"

namespace ks::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Runs `body` in a child process and reports its exit status, or -1 when it had not ended after
// a bound (a blocked open), in which case it is killed.
int run_bounded(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

void make_socket(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(CoreDbPreviousEntries, OnlyARegularFileIsReadAndAnythingElseIsSetAside) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> makers = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a directory",
       [](const fs::path& p) {
         fs::create_directory(p);
         test::write_file(p / "inside", base::Bytes{1, 2, 3});
       }},
      {"a socket", make_socket},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const std::string name : {"CoreV4.db", "CoreV4"}) {
    for (const auto& c : makers) {
      TempDir tmp;
      const fs::path entry = tmp.path / name;
      c.make(entry);
      const int status = run_bounded([&] {
        auto db = open_core_db(tmp.str());
        if (!db) return 2;
        auto again = open_core_db(tmp.str());  // and the next command as well
        return again ? 0 : 3;
      });
      EXPECT_EQ(status, 0) << c.what << " at " << name << " (-1: it blocked)";
      // Moved aside, never removed: what stood there is still there under the other name.
      const fs::path aside = tmp.path / (name + ".unreadable");
      EXPECT_FALSE(fs::exists(fs::symlink_status(entry))) << c.what << " at " << name;
      EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << c.what << " at " << name;
      if (c.what == "a directory") {
        EXPECT_EQ(test::read_file(aside / "inside"), (base::Bytes{1, 2, 3}));
      }
    }
  }
}

}  // namespace
}  // namespace ks::core
