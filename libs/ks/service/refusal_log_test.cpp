// What a refused lookup leaves in the log: `new` learns from a lookup that finds nothing that it
// may create the file, and `cat` or `list` of a missing path is the user's slip, not a fault.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "ks/core/logging_init.h"
#include "ks/diag/logging_test_support.h"
#include "ks/service/files_test_support.h"
#include "ks/service/paths.h"

namespace ks::service {
namespace {

TEST(RefusalLog, AMissingPathIsADebugLineWhoseBacktraceOnlyATraceLogShows) {
  const struct {
    const char* level;
    bool backtrace;
  } cases[] = {{nullptr, false}, {"debug", false}, {"trace", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "LOG_LEVEL unset");
    const auto dir = diag::testing::temp_dir();
    auto r = diag::testing::in_child([&] {
      core::LoggingConfig cfg;
      cfg.writeable_path = dir.string();
      cfg.client_name = "cli";
      cfg.logs = true;
      core::LoggingEnv env;
      if (c.level) env.log_level = c.level;
      if (!core::init_logging(cfg, env)) std::_Exit(3);
      testing::ServiceCore core;
      auto found = get_by_path(core.ks(), "/no such file.md");
      if (found || found.error().kind() != KsErrKind::FileNonexistent) std::_Exit(4);
      // The error itself still holds its stack; only its form leaves it out.
      if (!found.error().backtrace() || found.error().backtrace()->empty()) std::_Exit(5);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    const auto log = diag::testing::read_file(dir / "kestrelle-cli.log");
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
    const auto at = log.find("DEBUG get_by_path");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("error=FileNonexistent", at), std::string::npos) << log;

    // A backtrace is the only thing that writes lines without a time stamp.
    static const std::regex kStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
    std::istringstream in(log);
    int unstamped = 0;
    for (std::string line; std::getline(in, line);) unstamped += !std::regex_search(line, kStamp);
    if (c.backtrace) {
      EXPECT_GT(unstamped, 0) << log;
    } else {
      EXPECT_EQ(unstamped, 0) << log;
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace ks::service
