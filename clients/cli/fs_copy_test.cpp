/*
 * Runs copy_data_dir on a small source tree in a temporary directory and checks the contents, the
 * permission bits and the refusals. The fixture builds the source but not the destination, so a
 * test's first successful call makes the whole copy and its second tops up a subfolder. Results
 * are compared as a map from relative path to content and mode.
 */
#include "cli/fs_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "ks/core/test_support.h"

namespace kestrelle {
namespace {

namespace sfs = std::filesystem;

void put_text(const sfs::path& p, const std::string& text) {
  sfs::create_directories(p.parent_path());
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // next step reads it.
  std::ofstream(p, std::ios::binary) << text;
}

std::string text_at(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `dir` with its content, and every entry's mode.
std::map<std::string, std::string> tree_of(const sfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(dir)) {
    const auto rel = e.path().lexically_relative(dir).string();
    // The mask drops the file type bits. The mode is then printed in decimal: 0700 reads as 448
    // and 0600 as 384.
    const auto mode = ks::test::mode_of(e.path()) & 0777;
    out[rel] = (e.is_directory() ? "dir " : text_at(e.path()) + " ") + std::to_string(mode);
  }
  return out;
}

class SeedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put_text(src / "CoreV5" / "log.0", "database");
    put_text(src / "documents" / "a-b", "body");
    put_text(src / ".hidden", "h");
    sfs::create_directories(src / "empty");
  }
  // Must stay above src and dest: members are initialised in declaration order, and both paths are
  // built from tmp.
  ks::test::TempDir tmp;
  sfs::path src = sfs::path(tmp.str()) / "cli";
  sfs::path dest = sfs::path(tmp.str()) / "home" / ".kestrelle" / "drive";
};

TEST_F(SeedCopyTest, FirstRunMakesAPrivateWholeCopyAndLeavesNoTemporaryName) {
  ASSERT_TRUE(copy_data_dir(src, dest));
  // Comparing whole maps also catches extra entries. The dot file and the empty folder must arrive
  // too.
  EXPECT_EQ(tree_of(dest), (std::map<std::string, std::string>{
                               {"CoreV5", "dir 448"},
                               {"CoreV5/log.0", "database 384"},
                               {"documents", "dir 448"},
                               {"documents/a-b", "body 384"},
                               {".hidden", "h 384"},
                               {"empty", "dir 448"},
                           }));
  // tree_of lists only what lies below dest, so the mode of dest itself is checked apart.
  EXPECT_EQ(ks::test::mode_of(dest) & 0777, 0700u);
  for (const auto& e : sfs::directory_iterator(dest.parent_path()))
    EXPECT_EQ(e.path().filename(), "drive") << "nothing beside the copy";
}

TEST_F(SeedCopyTest, LaterRunsTopUpASubfolderAndNeverReplaceAFile) {
  ASSERT_TRUE(copy_data_dir(src, dest));
  put_text(dest / "CoreV5" / "log.0", "the drive's own");
  put_text(src / "CoreV5" / "log.0", "changed since");
  // Planted before the second run, which writes to drive/cli because drive now exists; this file
  // must survive, while the missing log.0 is copied there with its new text.
  put_text(dest / "cli" / "documents" / "a-b", "already there");
  put_text(src / "documents" / "new", "new body");
  ASSERT_TRUE(copy_data_dir(src, dest));
  EXPECT_EQ(text_at(dest / "CoreV5" / "log.0"), "the drive's own");
  EXPECT_EQ(text_at(dest / "cli" / "CoreV5" / "log.0"), "changed since");
  EXPECT_EQ(text_at(dest / "cli" / "documents" / "a-b"), "already there");
  EXPECT_EQ(text_at(dest / "cli" / "documents" / "new"), "new body");
  EXPECT_EQ(ks::test::mode_of(dest / "cli" / "documents" / "new") & 0777, 0600u);
}

TEST_F(SeedCopyTest, RefusalsAndADestinationInsideTheSource) {
  auto missing = copy_data_dir(src / "nope", dest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Path \"" + (src / "nope").string() + "\" does not exist or you don't have access!");
  EXPECT_FALSE(sfs::exists(dest));

  // KESTRELLE_PATH above the drive's own folder: the copy does not copy itself.
  const auto inside = src / "home" / "drive";
  // Relative to src the destination is home/drive, so its first part, src/home, is skipped whole.
  ASSERT_TRUE(copy_data_dir(src, inside));
  EXPECT_TRUE(sfs::exists(inside / "documents" / "a-b"));
  EXPECT_FALSE(sfs::exists(inside / "home"));
  // The second run fills inside/cli, where the same skip must hold, or the copy would descend into
  // the folder it is filling.
  ASSERT_TRUE(copy_data_dir(src, inside));
  EXPECT_FALSE(sfs::exists(inside / "cli" / "home"));
}

}  // namespace
}  // namespace kestrelle
