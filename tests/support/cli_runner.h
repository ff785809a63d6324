#pragma once
// Runs the built kestrelle program as a user would, in a child process: its arguments, its
// environment, its standard input; and collects standard output, standard error and the exit
// status.
//
//   test_support::CliSession s(server.base_url());       // fresh data directory
//   auto r = s.run({"account", "new", "alice"});
//   EXPECT_EQ(r.out, "generating keys and checking for username availability...\n"
//                    "account created!\n");
//   auto head = s.run({"cat", "big.md"}, {.stdout_limit = 1});   // a reader that stops early
//
// Needs KESTRELLE_BIN (the build defines it for the end-to-end tests).
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct CliResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status; 128 + the signal when a signal ended it
};

struct CliOptions {
  using Env = std::map<std::string, std::optional<std::string>>;
  // Variables to set (a value) or remove (nullopt) in the program's environment; the rest of the
  // test's environment is passed on, except the variables that would reach a user's desktop
  // clipboard or data (DISPLAY, WAYLAND_DISPLAY, KESTRELLE_PATH, API_URL), which are removed
  // unless given here.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;  // all of standard input; it ends after these bytes
  // With a value, standard output is a pipe whose reader takes at most this many bytes and then
  // closes it (0: closed before the program starts); what was read is in `out`.
  std::optional<std::size_t> stdout_limit;
  // Standard error a pipe whose reader closed it before the program starts.
  bool stderr_closed = false;
  // Standard input and output on a new pseudo-terminal that is also the program's controlling
  // terminal (/dev/tty); `out` is everything the terminal showed, prompts and echo included,
  // with its line ends as the terminal writes them ("\r\n"). `input` is typed only once the
  // terminal has shown `type_after` (a program that switches echo off may drop what was typed
  // before).
  bool terminal = false;
  std::string type_after;
};

CliResult run_kestrelle(const std::vector<std::string>& args, const CliOptions& options = {});
// The same for any program: `argv[0]` is its path.
CliResult run_program(const std::vector<std::string>& argv, const CliOptions& options = {});

// A data directory of its own in a temporary folder (removed at the end) for a program that
// talks to `api_url`: each run gets KESTRELLE_PATH and API_URL set to them.
class CliSession {
 public:
  explicit CliSession(std::string api_url);
  ~CliSession();
  CliSession(const CliSession&) = delete;
  CliSession& operator=(const CliSession&) = delete;

  CliResult run(const std::vector<std::string>& args, CliOptions options = {}) const;

  const std::filesystem::path& data_dir() const { return dir_; }
  const std::string& api_url() const { return api_url_; }

 private:
  std::filesystem::path dir_;
  std::string api_url_;
};

// A readable account of a run for failure messages.
std::string describe(const CliResult& r);

}  // namespace test_support
