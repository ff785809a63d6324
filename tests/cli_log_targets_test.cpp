// Lines that code logs through spdlog under a target of its own reach the program's log at the
// level they were written at, and not below it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/cli_runner.h"
#include "support/test_server.h"

namespace {

using test_support::CliSession;
using test_support::describe;

// Everything the program logged in the data directory.
std::string all_logs(const std::filesystem::path& dir) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".log") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    out += text.str();
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CliLogTargets, FileCreationIsLoggedAtDebugAndNotAtInfo) {
  test_support::TestServer server;
  CliSession s(server.base_url());
  // A user name whose account starts without welcome documents: the only files are the test's.
  auto made = s.run({"account", "new", "gina"});
  ASSERT_EQ(made.status, 0) << describe(made);

  auto quiet = s.run({"new", "/quiet.md"}, {.env = {{"LOG_LEVEL", "info"}}});
  ASSERT_EQ(quiet.status, 0) << describe(quiet);
  EXPECT_EQ(count_of(all_logs(s.data_dir()), "vo_ra::model::core_ops"), 0u)
      << all_logs(s.data_dir());

  auto loud = s.run({"new", "/loud.md"}, {.env = {{"LOG_LEVEL", "debug"}}});
  ASSERT_EQ(loud.status, 0) << describe(loud);
  const std::string log = all_logs(s.data_dir());
  ASSERT_EQ(count_of(log, "vo_ra::model::core_ops"), 1u) << log;
  const auto line_start = log.rfind('\n', log.find("vo_ra::model::core_ops")) + 1;
  const std::string line = log.substr(line_start, log.find('\n', line_start) - line_start);
  EXPECT_NE(line.find("DEBUG"), std::string::npos) << line;
  EXPECT_NE(line.find("new "), std::string::npos) << line;
  EXPECT_NE(line.find(" with id: "), std::string::npos) << line;
}

}  // namespace
