// Honest histories of several users, each with a data directory of their own, through the built
// program against the local server, in which the record a device pulls is signed by one whose
// authority its own versions do not show: a writer's re-share and the sharee's edit, and an edit
// under a grant lowered while a device was away. Every device of the owner takes the edit, says
// nothing of a refusal, and the owner's later edit lands in the same file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/cli_fixture.h"

namespace sync_regrant_test {
namespace {

using test_support::CliSession;
using test_support::describe;
using test_support::id_at;

using User = test_support::CliUser;

class SyncRegrantTest : public test_support::CliTest {
 protected:
  // A second device of `u`'s account, from its exported key.
  static std::unique_ptr<CliSession> second_device(const User& u) {
    auto key = u.s->run({"account", "export"});
    EXPECT_EQ(key.status, 0) << describe(key);
    auto s = std::make_unique<CliSession>(server().base_url());
    auto imported = s->run({"account", "import"}, {.input = key.out + "\n"});
    EXPECT_EQ(imported.status, 0) << describe(imported);
    return s;
  }
  // A sync that succeeds and warns of nothing.
  static void sync(const CliSession& s) { ok(s, {"sync"}); }
};

// Bob may write Alice's x.md and shares it with Carol, who edits it; neither of Alice's devices
// synced in between, so each pulls one record of Carol's that carries Bob's grant too.
TEST_F(SyncRegrantTest, AWritersReShareAndTheShareesEditReachEveryDevice) {
  User alice = new_user();
  User bob = new_user();
  User carol = new_user();
  auto alice2 = second_device(alice);
  ok(*alice.s, {"write", "/x.md"}, {.input = "alice's line\n"});
  ok(*alice.s, {"share", "new", "x.md", bob.name});
  sync(*alice.s);
  sync(*alice2);
  const std::string x = id_at(*alice.s, "/x.md");

  sync(*bob.s);
  ok(*bob.s, {"share", "accept", x, "/"});
  ok(*bob.s, {"share", "new", "x.md", carol.name});
  sync(*bob.s);
  sync(*carol.s);
  ok(*carol.s, {"share", "accept", x, "/"});
  ok(*carol.s, {"write", "x.md", "--append"}, {.input = "carol's line\n"});
  sync(*carol.s);

  for (const CliSession* d : {alice.s.get(), alice2.get()}) {
    sync(*d);
    expect_ok(*d, {"cat", "x.md"}, "alice's line\ncarol's line\n");
  }
  ok(*alice.s, {"write", "x.md", "--append"}, {.input = "alice again\n"});
  sync(*alice.s);
  for (const CliSession* d : {alice2.get(), bob.s.get(), carol.s.get(), alice.s.get()}) {
    sync(*d);
    expect_ok(*d, {"cat", "x.md"}, "alice's line\ncarol's line\nalice again\n");
  }
  expect_ok(*alice2, {"list"}, "x.md\n");
}

// Bob edits dir/x.md while he may write it; Alice then lowers him to read-only. Her second
// device, away since before she shared dir/, pulls the share given and lowered at once, and
// Bob's edit.
TEST_F(SyncRegrantTest, AnEditUnderAGrantLoweredWhileADeviceWasAwayReachesIt) {
  User alice = new_user();
  User bob = new_user();
  auto alice2 = second_device(alice);
  ok(*alice.s, {"write", "/dir/x.md"}, {.input = "alice's line\n"});
  sync(*alice.s);
  sync(*alice2);
  const std::string dir = id_at(*alice.s, "/dir/");
  ok(*alice.s, {"share", "new", "dir", bob.name});
  sync(*alice.s);

  sync(*bob.s);
  ok(*bob.s, {"share", "accept", dir, "/"});
  ok(*bob.s, {"write", "dir/x.md", "--append"}, {.input = "bob's line\n"});
  sync(*bob.s);
  sync(*alice.s);
  ok(*alice.s, {"share", "new", "dir", bob.name, "--read-only"});
  sync(*alice.s);

  for (const CliSession* d : {alice2.get(), alice.s.get(), alice2.get()}) {
    sync(*d);
    expect_ok(*d, {"cat", "dir/x.md"}, "alice's line\nbob's line\n");
  }
  ok(*alice2, {"write", "dir/x.md", "--append"}, {.input = "alice again\n"});
  sync(*alice2);
  for (const CliSession* d : {alice.s.get(), bob.s.get()}) {
    sync(*d);
    expect_ok(*d, {"cat", "dir/x.md"}, "alice's line\nbob's line\nalice again\n");
  }
}

}  // namespace
}  // namespace sync_regrant_test
