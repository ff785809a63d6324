#pragma once
// The built kestrelle-test-server for a test: started on a free loopback port with a fresh
// private data directory, stopped (and the directory removed) when the fixture goes away.
//
//   test_support::TestServer server;                  // throws when the server cannot start
//   run_kestrelle({"account", "new", "alice"}, {{"API_URL", server.base_url()}});
//   server.set_faults("/get-usage error InternalError times 1\n");
//   server.restart();                                 // same data directory, same port
//
// Needs KESTRELLE_SERVER_BIN (the build defines it for the test programs that may use this).
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

class TestServer {
 public:
  // `extra_args` go after --port and --data-dir (e.g. {"--free-data-cap", "5000"}); `program`,
  // when given, is another build of the server to run (a benchmark's earlier commit).
  explicit TestServer(std::vector<std::string> extra_args = {}, std::string program = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:PORT", the account's api_url.
  const std::string& base_url() const { return base_url_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  bool running() const { return pid_ > 0; }

  // Ends the server (SIGTERM, then SIGKILL after a few seconds) and waits for it.
  void stop();
  // Stops it if running and starts it again on the same data directory and port, so that
  // accounts created before keep working.
  void restart();

  // Replaces the server's fault rules through its admin route (server/faults.h gives the form);
  // an empty text clears them. Throws when the server refuses the rules.
  void set_faults(const std::string& rules);
  // A plain HTTP exchange with the server (admin routes, pages): the status and the body.
  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply http(const std::string& method, const std::string& target, const std::string& body = {},
             const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

 private:
  void start(std::uint16_t port);

  std::vector<std::string> extra_args_;
  std::string program_;
  std::filesystem::path data_dir_;
  std::string base_url_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace test_support
