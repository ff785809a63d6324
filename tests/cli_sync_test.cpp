// `kestrelle sync` against the local server: its gate, its progress lines, and its refusal while
// another process syncs the same data directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/service/account_welcome.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/sync/sync_lock.h"
#include "support/cli_runner.h"
#include "support/test_server.h"

namespace cli_sync_test {
namespace {

using test_support::CliSession;
using test_support::describe;

std::string unique_sync_username() {
  static std::atomic<int> n{0};
  // Of the welcome-document variants, the one that writes nothing, so that every run sees the
  // same tree whatever the process id.
  for (;;) {
    std::string name = "cs" + std::to_string(::getpid()) + "x" + std::to_string(n++);
    if (ks::service::welcome_variant(name) == 0) return name;
  }
}

// The session's core in this process, for what the program cannot do yet (write content). It is
// dropped before the program runs again.
struct SessionCore {
  std::optional<ks::core::BlockingKs> bk;
  explicit SessionCore(const CliSession& s) {
    ks::core::Config c;
    c.writeable_path = s.data_dir().string();
    c.client_type = ks::core::ClientType::Cli;
    auto k = ks::start::init_blocking(c);
    if (!k) throw std::runtime_error("cannot open the session's core");
    bk.emplace(std::move(*k));
  }
  const ks::core::Ks& core() const { return bk->core; }
};

TEST(CliSync, WithoutAnAccountTheGateAnswers) {
  test_support::TestServer server;
  CliSession s(server.base_url());
  auto r = s.run({"sync"});
  EXPECT_EQ(r.out, "") << describe(r);
  EXPECT_EQ(r.err, "no account found, run kestrelle account import\n");
  EXPECT_EQ(r.status, 1);
}

TEST(CliSync, ProgressLinesOfAnUploadAndOfNothingToDo) {
  test_support::TestServer server;
  CliSession s(server.base_url());
  ASSERT_EQ(s.run({"account", "new", unique_sync_username()}).status, 0);
  // Without a root the sync still runs.
  auto first = s.run({"sync"});
  EXPECT_EQ(first.status, 0) << describe(first);
  {
    SessionCore c(s);
    const auto root = ks::service::root(c.core())->id;
    auto doc = ks::service::create_file(c.core(), "notes.md", root,
                                        ks::model::file_type::Document{});
    ASSERT_TRUE(doc);
    ASSERT_TRUE(ks::service::write_document(c.core(), doc->id, base::to_bytes("hello")));
  }
  auto upload = s.run({"sync"});
  EXPECT_EQ(upload.out, "Sync Started!\nUploading notes.md\nUploaded notes.md\nSync successful\n")
      << describe(upload);
  EXPECT_EQ(upload.err, "");
  EXPECT_EQ(upload.status, 0);

  auto idle = s.run({"sync"});
  EXPECT_EQ(idle.out, "Sync Started!\nSync successful\n") << describe(idle);
  EXPECT_EQ(idle.status, 0);
}

TEST(CliSync, WhileAnotherProcessSyncsItRefusesAtOnce) {
  test_support::TestServer server;
  CliSession s(server.base_url());
  ASSERT_EQ(s.run({"account", "new", unique_sync_username()}).status, 0);
  auto held = ks::sync::lock_sync_file(std::optional((s.data_dir() / "sync.lock").string()));
  ASSERT_TRUE(held && *held);
  auto r = s.run({"sync"});
  EXPECT_EQ(r.out, "") << describe(r);
  EXPECT_EQ(r.err, "A sync is already in progress, cannot begin another sync at this time!\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace cli_sync_test
