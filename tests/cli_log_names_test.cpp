// At the default log level no file or folder name a user gave, and no disk path of theirs,
// stands in the clear in any file of the data directory: the log goes out with debug reports.
// A day of commands (the drive included) runs, then every file there is searched for the names.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ks/core/test_support.h"
#include "support/cli_fixture.h"
#include "support/fs_client.h"
#include "support/fs_process.h"

namespace {

namespace fs = std::filesystem;
using test_support::CliOptions;
using test_support::describe;

class CliLogNamesTest : public test_support::CliTest {};

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names of `needles` found in some file below `dir`, with the first file each is in.
std::map<std::string, std::string> found_in(const fs::path& dir,
                                            const std::vector<std::string>& needles) {
  std::map<std::string, std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string bytes = file_bytes(e.path());
    for (const auto& n : needles)
      if (!found.contains(n) && bytes.find(n) != std::string::npos)
        found[n] = e.path().string() + ": ..." +
                   bytes.substr(bytes.rfind('\n', bytes.find(n)) + 1, 300) + "...";
  }
  return found;
}

TEST_F(CliLogNamesTest, ADayOfCommandsLeavesNoNameInTheDataDirectory) {
  auto s = signed_in();
  const std::string friend_name = test_support::empty_welcome_username();
  auto friend_s = signed_in(friend_name);
  ks::test::TempDir disk;
  const CliOptions quiet_level{.env = {{"LOG_LEVEL", std::nullopt}}};
  const auto run = [&](const std::vector<std::string>& args, const std::string& input = "") {
    CliOptions o = quiet_level;
    o.input = input;
    auto r = s->run(args, o);
    EXPECT_EQ(r.status, 0) << describe(r);
    return r;
  };
  // Every name below is one the user chose; none may reach the data directory as it is.
  const std::vector<std::string> names = {
      "qzmedical",  "qzdiagnosis", "qzrenamed", "qzarchive", "qzsource",
      "qzinner",    "qzexported",  "qzshared",  "qzdrive",   "qzmissing"};
  run({"write", "/qzmedical/qzdiagnosis-2026.md"}, "the results\n");
  run({"write", "/qzmedical/qzdiagnosis-2026.md", "--append"}, "and more\n");
  run({"new", "/qzarchive/"});
  run({"rename", "/qzmedical/qzdiagnosis-2026.md", "qzrenamed.md"});
  run({"move", "/qzmedical/qzrenamed.md", "/qzarchive"});
  run({"list", "-r"});
  run({"list", "/qzarchive"});
  run({"cat", "/qzarchive/qzrenamed.md"});
  run({"search", "qzrenamed"});
  {
    CliOptions o = quiet_level;
    EXPECT_EQ(s->run({"cat", "/qzmissing.md"}, o).status, 1);
  }
  run({"sync"});
  fs::create_directories(disk.path / "qzsource" / "qzinner");
  std::ofstream(disk.path / "qzsource" / "qzinner" / "qznote.md") << "imported";
  run({"import", (disk.path / "qzsource").string(), "/"});
  run({"import", (disk.path / "qzsource").string(), "/"});  // again: all unchanged
  run({"export", "/qzsource", (disk.path / "qzexported").string()});
  run({"export", "/qzarchive/qzrenamed.md", (disk.path / "qzexported.md").string()});
  run({"write", "/qzshared.md"}, "for a friend\n");
  run({"share", "new", "/qzshared.md", friend_name});
  run({"sync"});
  {
    auto r = friend_s->run({"sync"});
    EXPECT_EQ(r.status, 0) << describe(r);
  }

  // The drive: started, written through, stopped.
  {
    ks::test::TempDir home;
    const auto port = test_support::free_port();
    auto env = test_support::fs_environment(s->data_dir(), home.path, port);
    test_support::FsProcess drive(env);
    ASSERT_TRUE(drive.ready()) << drive.output();
    {
      auto c = test_support::FsClient::mount(port);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->write("/qzdrive.md", 0, "through the drive\n"), "");
    }
    EXPECT_EQ(drive.stop(SIGTERM), 0) << drive.output();
  }
  run({"sync"});
  run({"cat", "/qzdrive.md"});

  EXPECT_EQ(found_in(s->data_dir(), names), (std::map<std::string, std::string>{}));
}

}  // namespace
