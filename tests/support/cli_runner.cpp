#include "support/cli_runner.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "os/child_process.h"

#ifndef KESTRELLE_BIN
#error "KESTRELLE_BIN must name the built kestrelle program"
#endif

extern char** environ;

namespace test_support {
namespace {

// A run that hangs is a failure of its own, not a test that never ends.
constexpr auto kRunTimeout = std::chrono::seconds(120);

constexpr const char* kScrubbed[] = {"DISPLAY", "WAYLAND_DISPLAY", "KESTRELLE_PATH", "API_URL"};

std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (changes.contains(key)) continue;
    bool scrubbed = false;
    for (const char* s : kScrubbed) scrubbed = scrubbed || key == s;
    if (!scrubbed) env.push_back(std::move(kv));
  }
  for (const auto& [k, v] : changes)
    if (v) env.push_back(k + "=" + *v);
  return env;
}

}  // namespace

CliResult run_kestrelle(const std::vector<std::string>& args, const CliOptions& options) {
  std::vector<std::string> argv{KESTRELLE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, options);
}

CliResult run_program(const std::vector<std::string>& argv, const CliOptions& options) {
  // The test process has ignored SIGPIPE since its first run, and its servers and clients on
  // loopback have been tested that way; the input to a program that exited early is written
  // without the signal either way.
  ::signal(SIGPIPE, SIG_IGN);
  // The program starts with the usual signal dispositions, whatever the test runner has set.
  os::SpawnOptions o{.argv = argv, .env = child_environment(options.env)};
  if (options.terminal) {
    o.stdin_mode = os::ChildStdin::Terminal;
  } else if (options.stdout_limit && *options.stdout_limit == 0) {
    o.stdout_mode = os::ChildOutput::Closed;
  }
  if (options.stderr_closed) o.stderr_mode = os::ChildOutput::Closed;
  auto child = os::spawn(o);
  if (!child) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(child.error()));

  // The terminal is not closed after typing: that would hang up on the program.
  os::ExchangeOptions io{.input = options.input,
                         .close_input = !options.terminal,
                         .stdout_limit = options.stdout_limit,
                         .deadline = std::chrono::steady_clock::now() + kRunTimeout};
  if (options.terminal) io.type_after = options.type_after;
  auto done = os::exchange(*child, io);

  CliResult r{.out = std::move(done.out), .err = std::move(done.err)};
  const int status = os::exit_code(os::wait_child(child->pid, /*kill=*/done.timed_out));
  r.status = done.timed_out ? -1 : status;
  if (done.timed_out) r.err += "\n[the run did not end within its time and was killed]";
  return r;
}

CliSession::CliSession(std::string api_url) : api_url_(std::move(api_url)) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestrelle-cli-XXXXXX";
  std::vector<char> b(pattern.begin(), pattern.end());
  b.push_back('\0');
  if (::mkdtemp(b.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = b.data();
}

CliSession::~CliSession() {
  if (std::getenv("KS_KEEP_TEST_DIRS")) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

CliResult CliSession::run(const std::vector<std::string>& args, CliOptions options) const {
  options.env.try_emplace("KESTRELLE_PATH", dir_.string());
  options.env.try_emplace("API_URL", api_url_);
  return run_kestrelle(args, options);
}

std::string describe(const CliResult& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout ---\n" + r.out +
         "\n--- stderr ---\n" + r.err;
}

}  // namespace test_support
