/*
 * Runs logging set-up and panic handling in forked children and checks what they leave behind. A
 * test picks a directory under root_, passes in_child a body that logs or panics, and then reads
 * the log, the panic reports, standard error and the exit status in the parent. Memory changed by
 * the child is lost to the parent, so results have to travel through files, standard error or the
 * status. Bodies therefore report a wrong set-up result with _Exit and a non-zero status instead
 * of a gtest assertion.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "ks/core/logging_init.h"
#include "ks/diag/logging.h"
#include "ks/diag/logging_test_support.h"
#include "ks/diag/panic.h"

namespace ks::diag {
namespace {

using diag::testing::in_child;
using diag::testing::read_file;

constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";
// The panic report has to end with this text unchanged, line breaks included.
constexpr std::string_view kConfigJson = "{\n  \"client_name\": \"cli\",\n  \"logs\": true\n}";

// Baseline settings that tests adjust before set-up. The client name "cli" makes the log file
// kestrelle-cli.log, and the version shows up again in the start-up line and at the head of each
// panic report.
core::LoggingConfig config(const std::filesystem::path& dir) {
  core::LoggingConfig c;
  c.client_name = "cli";
  c.ks_version = "26.12.2";
  c.ks_commit = std::string(kCommit);
  c.os_version = "Linux 6.1.0";
  c.writeable_path = dir.string();
  c.logs = true;
  c.config_json = std::string(kConfigJson);
  return c;
}

// The lines of a log with their timestamps checked and cut off.
std::vector<std::string> lines_without_time(const std::string& log) {
  static const std::regex kStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_search(line, kStamp)) {
      // A line without a stamp is marked rather than cut, since dropping 28 characters would eat
      // into its text.
      out.push_back("<no stamp> " + line);
    } else {
      // The date takes 10 characters, T 1, the time 8, the dot 1, the microseconds 6, Z 1 and the
      // blank 1, which makes 28.
      out.push_back(line.substr(28));
    }
  }
  return out;
}

// Gives each test a fresh directory and afterwards removes it with everything the children wrote
// there.
class LoggingProcess : public ::testing::Test {
 protected:
  void SetUp() override { root_ = diag::testing::temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(LoggingProcess, DefaultThresholdLinesSpansAndTargets) {
  // None of these three levels exists yet, so set-up has to make the whole chain.
  const auto dir = root_ / "home" / ".kestrelle" / "cli";
  pid_t child_pid = 0;
  auto r = in_child([&] {
    if (!core::init_logging(config(dir), core::LoggingEnv{})) std::_Exit(3);
    KS_LOG(Level::Debug, "vo_ra::service::x", "debug shown", field("n", 1));
    KS_LOG(Level::Trace, "vo_ra", "trace hidden");
    // Severity does not help a foreign target: the filter on target prefixes drops even an error
    // from hyper.
    KS_LOG(Level::Error, "hyper::client", "foreign hidden");
    {
      // The scope ends in reverse order, so tx closes before Ks::init. The hyper span is entered
      // between the two, yet the path of tx has to read Ks::init:tx without it.
      InSpan s(Level::Info, "vo_ra", "Ks::init");
      Span hidden(Level::Info, "hyper", "not ours");
      auto in_hidden = hidden.enter();
      InSpan t(Level::Debug, "vo_ra::io", "tx", {field("rw", true)});
      KS_LOG(Level::Info, "vo_ra::io", "inside", field("path", std::string("a/b")));
    }
    // An spdlog message can bring its target in brackets at the start of its text, which are then
    // cut from the message, or through the name of its logger.
    spdlog::error("[vo_ra::model::account] bracketed target");
    // Built on the sinks of the default logger, so its messages take the same way into the log
    // file.
    auto named = std::make_shared<spdlog::logger>("vo_ra::model::errors",
                                                  spdlog::default_logger()->sinks().begin(),
                                                  spdlog::default_logger()->sinks().end());
    named->error("named {}", 1);
    spdlog::info("no target");
    // A second set-up in the same process changes nothing and logs no second start-up.
    if (!core::init_logging(config(dir), core::LoggingEnv{"trace", std::nullopt})) std::_Exit(4);
    // The first call left the threshold at debug; this line would show up if the second call's
    // "trace" had replaced it.
    KS_LOG(Level::Trace, "vo_ra", "still hidden");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  (void)child_pid;

  const auto log = read_file(dir / "kestrelle-cli.log");
  auto lines = lines_without_time(log);
  // The nine are the start-up line, one debug event, two span openings, the event inside them, two
  // closings and two spdlog messages.
  ASSERT_EQ(lines.size(), 9u) << log;  // spdlog's "no target" has no core target
  // The pid differs in each run, so this line is matched by pattern. Its two blanks after
  // "startup" are the one ending the message and the one before the fields.
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"( INFO vo_ra::service::logging: startup  client="cli" pid=\d+ )"
          R"(core_version="26\.12\.2" core_commit="0123456789abcdef0123456789abcdef01234567" os="Linux 6\.1\.0")")))
      << lines[0];
  EXPECT_EQ(lines[1], "DEBUG vo_ra::service::x: debug shown n=1");
  EXPECT_EQ(lines[2], " INFO Ks::init: vo_ra: new");
  EXPECT_EQ(lines[3], "DEBUG Ks::init:tx{rw=true}: vo_ra::io: new");
  EXPECT_EQ(lines[4], " INFO Ks::init:tx{rw=true}: vo_ra::io: inside path=\"a/b\"");
  const std::string timing = R"(time\.busy=[0-9.]+(ns|µs|ms|s) time\.idle=[0-9.]+(ns|µs|ms|s))";
  EXPECT_TRUE(std::regex_match(
      lines[5], std::regex(R"(DEBUG Ks::init:tx\{rw=true\}: vo_ra::io: close )" + timing)))
      << lines[5];
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"( INFO Ks::init: vo_ra: close )" + timing)))
      << lines[6];
  EXPECT_EQ(lines[7], "ERROR vo_ra::model::account: bracketed target");
  EXPECT_EQ(lines[8], "ERROR vo_ra::model::errors: named 1");

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Directory and log are open to their owner alone; the low nine bits of the mode hold the
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "kestrelle-cli.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggingProcess, LevelsInTheFile) {
  struct Case {
    std::optional<std::string> level;
    std::vector<std::string> want;  // messages that reach the file, in order
  };
  // The start-up event is logged at info, so it leads the lists for info, debug and trace and is
  // missing from those for warn, error and off.
  const Case cases[] = {
      {std::nullopt, {"startup ", "d", "i", "w", "e"}},
      {"INFO", {"startup ", "i", "w", "e"}},
      {"3", {"startup ", "i", "w", "e"}},
      {"", {"e"}},
      {"warn", {"w", "e"}},
      {"0", {}},
      {"OFF", {}},
      {"5", {"startup ", "t", "d", "i", "w", "e"}},
      {" info", {"startup ", "d", "i", "w", "e"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case would write the same file name, so each gets a directory of its own.
    const auto dir = root_ / std::to_string(n++);
    auto r = in_child([&] {
      auto cfg = config(dir);
      // An empty client name leaves out the suffix, giving kestrelle.log. The start-up line still
      // has to open with client="" and the pid although commit and system version are absent.
      cfg.client_name = "";
      cfg.ks_commit.reset();
      cfg.os_version.reset();
      if (!core::init_logging(cfg, core::LoggingEnv{c.level, std::nullopt})) std::_Exit(3);
      KS_LOG(Level::Trace, "vo_ra", "t");
      KS_LOG(Level::Debug, "vo_ra", "d");
      KS_LOG(Level::Info, "vo_ra", "i");
      KS_LOG(Level::Warn, "vo_ra", "w");
      KS_LOG(Level::Error, "vo_ra", "e");
    });
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(std::filesystem::exists(dir / "kestrelle.log"))
        << "the file is made even when empty";
    std::vector<std::string> got;
    for (const auto& line : lines_without_time(read_file(dir / "kestrelle.log"))) {
      // The message follows the first colon with a blank after it: "ERROR vo_ra: e" gives "e". The
      // "::" inside a target does not match.
      const auto colon = line.find(": ");
      got.push_back(line.substr(colon + 2));
    }
    std::vector<std::string> want;
    for (const auto& w : c.want) {
      want.push_back(w == "startup " ? "startup  client=\"\" pid=" : w);
    }
    // The loop below compares prefixes by index, so the sizes have to agree first; this also
    // catches a message that should have been dropped.
    ASSERT_EQ(got.size(), want.size()) << c.level.value_or("<unset>");
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].starts_with(want[i])) << c.level.value_or("<unset>") << ": " << got[i];
    }
  }
}

TEST_F(LoggingProcess, StandardOutputCopyAndColour) {
  const auto dir = root_ / "d";
  const auto out_path = root_ / "stdout";
  auto r = in_child([&] {
    // The child's standard output is pointed at this file before set-up, so the parent can read
    // the console copy afterwards.
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    auto cfg = config(dir);
    cfg.stdout_logs = true;
    cfg.colored_logs = true;
    ::setenv("NO_COLOR", "1", 1);  // has no say over these outputs
    if (!core::init_logging(cfg, core::LoggingEnv{"error", std::nullopt})) std::_Exit(3);
    KS_LOG(Level::Error, "vo_ra", "red");
  });
  ASSERT_EQ(r.status, 0) << r.err;
  const auto file = read_file(dir / "kestrelle-cli.log");
  const auto out = read_file(out_path);
  // Four bytes to start dimming, 27 of timestamp and four to reset make 35. Each output reads the
  // clock for itself, so the stamps may differ and only the rest is compared.
  ASSERT_GT(file.size(), 35u);
  ASSERT_GT(out.size(), 35u);
  // Past the dimmed timestamp the two copies are the same.
  EXPECT_EQ(file.substr(35), out.substr(35));
  EXPECT_TRUE(file.starts_with("\x1b[2m")) << file;
  EXPECT_NE(file.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << file;
}

TEST_F(LoggingProcess, DataDirectoryThatCannotBeMade) {
  // A plain file stands where a parent directory is needed, so creating "sub" below it fails with
  // ENOTDIR.
  std::ofstream(root_ / "file") << "x";
  auto r = in_child([&] {
    auto res = core::init_logging(config(root_ / "file" / "sub"), core::LoggingEnv{});
    // Success is the wrong outcome here. The expected error text goes to standard error, where the
    // parent compares it in full.
    if (res) std::_Exit(3);
    std::fputs(res.error().kind().unexpected_text()->c_str(), stderr);
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "create the data directory " + (root_ / "file" / "sub").string() +
                       ": Not a directory (os error 20)");
}

TEST_F(LoggingProcess, PanicReportWrittenAndListed) {
  const auto dir = root_ / "data";
  std::source_location where;
  auto r = in_child([&] {
    if (!core::init_logging(config(dir), core::LoggingEnv{"warn", std::nullopt})) std::_Exit(3);
    where = std::source_location::current();
    runtime::fatal("broken invariant", where);
  });
  where = std::source_location::current();  // the child's copy is gone: recompute the file
  EXPECT_EQ(r.status, runtime::kPanicExitStatus);
  EXPECT_NE(r.err.find("panic detected and logged: panicked at "), std::string::npos) << r.err;
  // Standard error puts the message on a line of its own, while the report below keeps it on the
  // headline after ": ".
  EXPECT_NE(r.err.find(":\nbroken invariant "), std::string::npos) << r.err;

  const auto reports = list_panic_reports(dir);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(std::regex_match(reports[0].filename().string(),
                               std::regex(R"(panic---\d{4}-\d\d-\d\d---\d\d-\d\d-\d\d\.log)")))
      << reports[0];
  const auto report = read_file(reports[0]);
  // Only the file name is compared exactly. Line and column of the call in the child differ from
  // those taken in the parent, so the next pattern accepts any digits.
  const std::string head = fmt::format("26.12.2 panicked at {}:", where.file_name());
  EXPECT_TRUE(report.starts_with(head)) << report;
  EXPECT_TRUE(std::regex_search(
      report,
      std::regex(
          R"(:\d+:\d+: broken invariant\n\ntime: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d\n\n)")))
      << report;
  EXPECT_TRUE(report.ends_with(std::string("\n\n") + std::string(kConfigJson) + "\n")) << report;
  EXPECT_NE(report.find("ks::runtime::fatal("), std::string::npos)
      << "the backtrace names the frames\n"
      << report;

  // The panic event reaches the file at warn; the start-up event does not.
  auto lines = lines_without_time(read_file(dir / "kestrelle-cli.log"));
  ASSERT_GE(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR vo_ra::service::logging: panic detected: panicked at "))
      << lines[0];
  struct stat st {};
  ASSERT_EQ(::stat(reports[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggingProcess, TwoPanicsInOneSecondShareTheReport) {
  // The report is named by its second; retry in the rare case the two straddle a second.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto dir = root_ / std::to_string(attempt);
    std::filesystem::create_directories(dir);
    auto r = in_child([&] {
      auto cfg = config(dir);
      cfg.logs = false;  // the hook on its own, without the process-wide set-up
      // Unlike fatal, log_panic returns, so one child can report two panics in a row and still
      // exit with 0.
      core::log_panic(cfg, runtime::PanicInfo{runtime::PanicLocation{"a.cpp", 1, 2}, "first"});
      core::log_panic(cfg, runtime::PanicInfo{runtime::PanicLocation{"b.cpp", 3, 4}, std::nullopt});
    });
    ASSERT_EQ(r.status, 0);
    const auto reports = list_panic_reports(dir);
    // More than one report means that the clock moved to the next second between the calls. The
    // next attempt uses a new directory, so these reports are not counted again.
    if (reports.size() != 1) continue;
    const auto text = read_file(reports[0]);
    const auto a = text.find("26.12.2 panicked at a.cpp:1:2: first\n\ntime: ");
    const auto b = text.find("26.12.2 panicked at b.cpp:3:4: \n\ntime: ");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos)
        << "a payload without text leaves the headline ending in \": \"";
    // The later panic is added behind the earlier one and does not replace it.
    EXPECT_LT(a, b);
    EXPECT_NE(r.err.find("panic detected and logged: panicked at b.cpp:3:4 "), std::string::npos)
        << r.err;
    return;
  }
  FAIL() << "the two reports never fell into one second";
}

TEST_F(LoggingProcess, TerminateTakesThePanicPath) {
  const auto dir = root_ / "data";
  auto r = in_child([&] {
    if (!core::init_logging(config(dir), core::LoggingEnv{})) std::_Exit(3);
    // An exception leaving a thread's function calls std::terminate, so join does not return and
    // the process ends with the panic status. No source location is known there, hence <unknown>
    // in the report.
    std::thread([] { throw std::runtime_error("boom"); }).join();
  });
  EXPECT_EQ(r.status, runtime::kPanicExitStatus) << r.err;
  const auto reports = list_panic_reports(dir);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(read_file(reports[0])
                  .starts_with("26.12.2 panicked at <unknown>: uncaught exception: boom\n"));
}

TEST_F(LoggingProcess, WithoutLogsThePanicIsOnlyPrinted) {
  const auto dir = root_ / "data";
  auto r = in_child([&] {
    auto cfg = config(dir);
    cfg.logs = false;
    if (!core::init_logging(cfg, core::LoggingEnv{})) std::_Exit(3);
    runtime::fatal("no logs", std::source_location::current());
  });
  EXPECT_EQ(r.status, runtime::kPanicExitStatus);
  // The pattern has to cover the whole of standard error, so this also shows that no "panic
  // detected and logged" line was printed.
  EXPECT_TRUE(
      std::regex_match(r.err, std::regex(R"(thread 'main' panicked at .*:\d+:\d+:\nno logs\n)")))
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir)) << "no file, no report, not even the directory";
}

}  // namespace
}  // namespace ks::diag
