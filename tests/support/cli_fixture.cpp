/*
 * Gives end-to-end tests a server, accounts on it and checked runs of the program. One server
 * lives from suite setup to teardown, and each session signs up on it by running the program in a
 * child process. The run checks report through gtest expectations, so a test goes on after a
 * mismatch, while the in-process core throws when it is refused. That core opens the same data
 * directory as the session's program, so it has to be gone before the next run.
 */
#include "support/cli_fixture.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <utility>

#include "base/debug.h"
#include "ks/core/transactions.h"
#include "ks/model/aes_gcm.h"
#include "ks/service/account_welcome.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/files_frame.h"
#include "ks/service/paths.h"
#include "ks/start/start.h"
#include "ks/tree/edits.h"
#include "os/tcp.h"

namespace test_support {

// The process id and a counter make the name unique, and the loop skips names of another welcome
// variant. In process 4711 it tries "e4711x0" first, then "e4711x1", until one has variant 0.
std::string empty_welcome_username() {
  static std::atomic<int> n{0};
  for (;;) {
    std::string name = "e" + std::to_string(::getpid()) + "x" + std::to_string(n++);
    if (ks::service::welcome_variant(name) == 0) return name;
  }
}

std::uint16_t free_port() {
  // The system picks a port no socket is bound to; it is free again once the listener closes.
  auto listener = os::TcpListener::bind("127.0.0.1:0");
  if (!listener)
    throw std::runtime_error("no free loopback port: " + base::debug_string(listener.error()));
  // The port is read while the listener is still open; the listener closes on return, which frees
  // the port for the caller.
  return listener->port();
}

// A failed start throws, so a constructed object always holds a core and core() can dereference
// bk_ unchecked.
SessionCore::SessionCore(const CliSession& s) {
  ks::core::Config c;
  c.writeable_path = s.data_dir().string();
  c.client_type = ks::core::ClientType::Cli;
  c.list_attachments = true;
  auto k = ks::start::init_blocking(c);
  if (!k)
    throw std::runtime_error("cannot open the session's core: " + base::debug_string(k.error()));
  bk_.emplace(std::move(*k));
}

ks::tree::File SessionCore::file(const std::string& path) const {
  auto f = ks::service::get_by_path(core(), path);
  if (!f) throw std::runtime_error("no file at " + path + ": " + base::debug_string(f.error()));
  return *f;
}

ks::tree::File SessionCore::create_at_path(const std::string& path) const {
  auto f = ks::service::create_at_path(core(), path);
  if (!f) throw std::runtime_error("cannot create " + path + ": " + base::debug_string(f.error()));
  return *f;
}

// The path is resolved through id_of, which throws when nothing is there, so this never creates a
// document.
void SessionCore::write(const std::string& path, const std::string& content) const {
  auto written = ks::service::write_document(
      core(), id_of(path),
      base::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  if (!written) {
    throw std::runtime_error("cannot write " + path + ": " + base::debug_string(written.error()));
  }
}

void SessionCore::create_with_id(const base::Uuid& id, const std::string& name) const {
  auto root = ks::service::root(core());
  if (!root) throw std::runtime_error("no root: " + base::debug_string(root.error()));
  // The caller's id goes in with a new AES key and the root as parent, all staged in one write
  // transaction.
  auto made = ks::core::in_write_transaction(core(), [&](ks::core::WriteTx& tx) {
    auto tree = ks::service::local_view(tx.db());
    auto keychain = core().keychain;
    return ks::tree::stage_create(tree, id, ks::model::new_aes_key(), root->id, name,
                                  ks::model::file_type::Document{}, keychain,
                                  ks::service::ServiceCommit{});
  });
  if (!made)
    throw std::runtime_error("cannot create " + name + ": " + base::debug_string(made.error()));
}

// Null outside a running suite, so server() may only be used between suite setup and teardown.
TestServer* CliTest::server_ = nullptr;

void CliTest::SetUpTestSuite() {
  server_ = new TestServer();
}

void CliTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

std::string id_at(const CliSession& s, const std::string& path) {
  // The temporary core is destroyed at the end of this statement, before the caller can run the
  // program again.
  return SessionCore(s).id_of(path).to_string();
}

CliUser CliTest::new_user() {
  CliUser u{empty_welcome_username(), nullptr};
  u.s = signed_in(u.name);
  return u;
}

std::unique_ptr<CliSession> CliTest::signed_in(const std::string& username) {
  auto s = std::make_unique<CliSession>(server().base_url());
  auto r = s->run({"account", "new", username});
  // A failed sign-up is recorded but the session is still returned.
  EXPECT_EQ(r.status, 0) << username << describe(r);
  return s;
}

CliResult CliTest::ok(const CliSession& s, const std::vector<std::string>& args, CliOptions o) {
  auto r = s.run(args, std::move(o));
  EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << describe(r);
  EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
  return r;
}

void CliTest::expect_ok(const CliSession& s, const std::vector<std::string>& args,
                        const std::string& out, CliOptions o) {
  auto r = ok(s, args, std::move(o));
  EXPECT_EQ(r.out, out) << ::testing::PrintToString(args);
}

void CliTest::expect_refused(const CliSession& s, const std::vector<std::string>& args,
                             const std::string& err, CliOptions o) {
  auto r = s.run(args, std::move(o));
  // A run that timed out has status -1, so it does not pass for a refusal.
  EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args) << describe(r);
  EXPECT_EQ(r.err, err) << ::testing::PrintToString(args);
  EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
}

}  // namespace test_support
