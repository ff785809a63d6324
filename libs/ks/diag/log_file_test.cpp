#include "ks/diag/log_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ks/diag/logging_test_support.h"

namespace ks::diag {
namespace {

namespace fs = std::filesystem;

struct LogDir {
  fs::path dir = testing::temp_dir();
  fs::path log = dir / "kestrelle-cli.log";
  fs::path old = dir / "kestrelle-cli.log.1";
  ~LogDir() { fs::remove_all(dir); }
};

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(testing::read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string numbered(const char* who, int i) {
  std::string s = std::string(who) + " " + std::to_string(i);
  s.resize(39, '.');
  return s + "\n";  // 40 bytes
}

TEST(LogFile, AFullFileIsRotatedWhenOpenedReplacingTheOldRotation) {
  LogDir d;
  { std::ofstream(d.old) << "the rotation before\n"; }
  { std::ofstream(d.log) << std::string(2000, 'x') << "\n"; }
  auto file = LogFile::open(d.log, 2000);
  ASSERT_TRUE(file) << file.error().message();
  (*file)->write("first line of the new file\n");
  EXPECT_EQ(lines_of(d.log), std::vector<std::string>{"first line of the new file"});
  EXPECT_EQ(testing::read_file(d.old), std::string(2000, 'x') + "\n");

  // Below the cap nothing moves.
  LogDir small;
  { std::ofstream(small.log) << "short\n"; }
  auto kept = LogFile::open(small.log, 2000);
  ASSERT_TRUE(kept);
  (*kept)->write("more\n");
  EXPECT_EQ(lines_of(small.log), (std::vector<std::string>{"short", "more"}));
  EXPECT_FALSE(fs::exists(small.old));
}

// A long run rotates as it goes: the file stays near its cap, and the rotated file and the
// current one together hold every line since the rotation, in order.
TEST(LogFile, ALongRunRotatesAtTheCapAndLosesNoRecentLine) {
  LogDir d;
  constexpr std::uint64_t kCap = 1600;  // checked every 100 bytes
  auto file = LogFile::open(d.log, kCap);
  ASSERT_TRUE(file);
  for (int i = 0; i < 100; ++i) (*file)->write(numbered("a", i));

  struct stat st {};
  ASSERT_EQ(::stat(d.log.c_str(), &st), 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_size), kCap + 100 + 40);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(fs::exists(d.old));
  EXPECT_GE(fs::file_size(d.old), kCap);

  auto all = lines_of(d.old);
  for (auto& l : lines_of(d.log)) all.push_back(l);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), numbered("a", 99).substr(0, 39));
  const int first = std::stoi(all.front().substr(2));
  ASSERT_EQ(all.size(), static_cast<std::size_t>(100 - first));
  for (std::size_t k = 0; k < all.size(); ++k)
    EXPECT_EQ(all[k], numbered("a", first + static_cast<int>(k)).substr(0, 39)) << k;
}

// Two writers of one file, as two processes of one data directory: the second finds the file
// rotated by the first and moves on to the new one instead of rotating again (which would put
// the first writer's fresh file in place of the rotation).
TEST(LogFile, AWriterWhoseFileWasRotatedMovesOnWithoutRotatingAgain) {
  LogDir d;
  constexpr std::uint64_t kCap = 1600;
  auto a = LogFile::open(d.log, kCap);
  auto b = LogFile::open(d.log, kCap);
  ASSERT_TRUE(a && b);
  int n = 0;
  while (!fs::exists(d.old)) {
    ASSERT_LT(n, 1000);
    (*a)->write(numbered("a", n++));
  }
  (*a)->write(numbered("a", n++));
  const std::string rotated = testing::read_file(d.old);
  // b still writes into the rotated file until its next check, then into the new one.
  for (int i = 0; i < 10; ++i) (*b)->write(numbered("b", i));
  EXPECT_EQ(testing::read_file(d.old).substr(0, rotated.size()), rotated)
      << "the rotation was replaced";
  const auto now = lines_of(d.log);
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.front(), numbered("a", n - 1).substr(0, 39));
  EXPECT_EQ(now.back(), numbered("b", 9).substr(0, 39)) << "b moved on to the new file";
}

}  // namespace
}  // namespace ks::diag
