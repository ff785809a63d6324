#pragma once
// The base of the end-to-end tests of the kestrelle program: one local server for the test
// suite, fresh data directories with a new account on it, the checks every such test makes of a
// run, and a core of this process on a session's data directory for what the program cannot be
// asked to do (give a file a chosen id, put what a server could send into the tree).
//
//   class CliThingTest : public test_support::CliTest {};
//   TEST_F(CliThingTest, Something) {
//     auto s = signed_in();
//     ok(*s, {"new", "a.md"});
//     {
//       test_support::SessionCore c(*s);   // dropped before the program runs again
//       c.write("a.md", "text");
//     }
//     expect_ok(*s, {"cat", "a.md"}, "text");
//   }
//
// Needs KESTRELLE_BIN and KESTRELLE_SERVER_BIN (the build defines them for the end-to-end tests).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "ks/core/ks.h"
#include "ks/tree/file.h"
#include "support/cli_runner.h"
#include "support/test_server.h"

namespace test_support {

// A user name not used before in this process, of the welcome variant that writes nothing: a new
// account's tree holds only its root, whatever the process id, so a test sees only what it made.
std::string empty_welcome_username();

// A loopback port that nothing listens on just now.
std::uint16_t free_port();

// The core of a session's data directory in this process, opened as the program opens it
// (attachments folders listed). The program and this core must never write at once: drop it
// before the program runs again. Every helper throws when the core refuses.
class SessionCore {
 public:
  explicit SessionCore(const CliSession& s);

  const ks::core::Ks& core() const { return bk_->core; }

  ks::tree::File file(const std::string& path) const;
  base::Uuid id_of(const std::string& path) const { return file(path).id; }
  // A new document at `path` (a folder when it ends in "/"), with the folders on the way.
  ks::tree::File create_at_path(const std::string& path) const;
  // Replaces the content of the document at `path`.
  void write(const std::string& path, const std::string& content) const;
  // A document in the root with the given id, signed and validated as create_file would.
  void create_with_id(const base::Uuid& id, const std::string& name) const;

 private:
  std::optional<ks::core::BlockingKs> bk_;
};

// The id of the file at `path`, read with a core of this process that is dropped before the
// program runs again.
std::string id_at(const CliSession& s, const std::string& path);

// One user of the suite's server: the account's name and a device signed in to it.
struct CliUser {
  std::string name;
  std::unique_ptr<CliSession> s;
};

class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static TestServer& server() { return *server_; }

  // A fresh data directory with a new account on the suite's server, signed in with its root.
  static std::unique_ptr<CliSession> signed_in(
      const std::string& username = empty_welcome_username());
  // A new user, signed in on a device of its own.
  static CliUser new_user();

  // Runs and expects status 0 and nothing on standard error; the run, for its output.
  static CliResult ok(const CliSession& s, const std::vector<std::string>& args, CliOptions o = {});
  // Runs and expects status 0, exactly `out` on standard output and nothing on standard error.
  static void expect_ok(const CliSession& s, const std::vector<std::string>& args,
                        const std::string& out, CliOptions o = {});
  // Runs and expects status 1, exactly `err` on standard error and nothing on standard output.
  static void expect_refused(const CliSession& s, const std::vector<std::string>& args,
                             const std::string& err, CliOptions o = {});

 private:
  static TestServer* server_;
};

}  // namespace test_support
