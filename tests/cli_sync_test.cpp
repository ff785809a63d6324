// `kestrelle sync` against the local server: its gate, its progress lines, and its refusal while
// another process syncs the same data directory.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ks/sync/sync_lock.h"
#include "support/cli_fixture.h"

namespace cli_sync_test {
namespace {

using test_support::CliSession;
using test_support::describe;

// Each test runs the command through a CliSession and checks its exit status, mostly with the
// exact output and error text. Tests that need an account take the session from signed_in and
// check HasFailure before dereferencing it, because a fatal assertion inside a helper returns only
// from that helper. State is then prepared beside the command, through SessionCore or the lock
// file, for the next run to meet.
class CliSync : public test_support::CliTest {};

TEST_F(CliSync, WithoutAnAccountTheGateAnswers) {
  CliSession s(server().base_url());
  auto r = s.run({"sync"});
  EXPECT_EQ(r.out, "") << describe(r);
  EXPECT_EQ(r.err, "no account found, run kestrelle account import\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(CliSync, ProgressLinesOfAnUploadAndOfNothingToDo) {
  auto session = signed_in();
  ASSERT_FALSE(HasFailure());
  CliSession& s = *session;
  // Without a root the sync still runs.
  auto first = s.run({"sync"});
  EXPECT_EQ(first.status, 0) << describe(first);
  {
    // The inner block destroys c before the next run, so the test's own core is gone while the
    // command syncs.
    test_support::SessionCore c(s);
    c.create_at_path("notes.md");
    c.write("notes.md", "hello");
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

TEST_F(CliSync, WhileAnotherProcessSyncsItRefusesAtOnce) {
  auto session = signed_in();
  ASSERT_FALSE(HasFailure());
  CliSession& s = *session;
  // held lives until the test ends, so it outlasts the run below, whose refusal depends on the
  // lock.
  auto held = ks::sync::lock_sync_file(std::optional((s.data_dir() / "sync.lock").string()));
  ASSERT_TRUE(held && *held);
  auto r = s.run({"sync"});
  EXPECT_EQ(r.out, "") << describe(r);
  EXPECT_EQ(r.err, "A sync is already in progress, cannot begin another sync at this time!\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace cli_sync_test
