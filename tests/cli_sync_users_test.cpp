// Honest histories of several users, each with a data directory of its own, through the built
// program against the local server, that once left every later sync of one of them failing.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/cli_fixture.h"

namespace cli_sync_users_test {
namespace {

using test_support::CliSession;
using test_support::describe;

using User = test_support::CliUser;

class CliSyncUsers : public test_support::CliTest {
 protected:
  static std::string run_ok(const User& u, const std::vector<std::string>& args,
                            const std::string& input = "") {
    auto r = u.s->run(args, {.input = input});
    EXPECT_EQ(r.status, 0) << describe(r);
    return r.out;
  }
  static void synced(const User& u) {
    auto r = u.s->run({"sync"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err.find("sync failed"), std::string::npos) << describe(r);
  }
  static std::string id_at(const User& u, const std::string& path) {
    return test_support::id_at(*u.s, path);
  }
  // Every document of the user's tree, by path, with its content.
  static std::map<std::string, std::string> documents(const User& u) {
    std::map<std::string, std::string> out;
    const std::string listed = run_ok(u, {"list", "-r"});
    for (std::size_t at = 0, nl; (nl = listed.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string path = listed.substr(at, nl - at);
      while (!path.empty() && path.back() == ' ') path.pop_back();
      if (path.empty() || path.back() == '/') continue;
      out[path] = run_ok(u, {"cat", path});
    }
    return out;
  }
  // carol shares /F/ with bob read-only (he never accepts it) and withdraws it; dave writes
  // /t.md, shares it with carol (and with bob too, when asked), and carol places it in /F/.
  // Returns t.md's id.
  static std::string daves_document_below_a_withdrawn_share(const User& carol, const User& bob,
                                                            const User& dave, bool bob_too) {
    run_ok(carol, {"new", "F/"});
    run_ok(carol, {"share", "new", "F", bob.name, "--read-only"});
    synced(carol);
    run_ok(carol, {"share", "remove", "F", bob.name});
    synced(carol);
    run_ok(dave, {"write", "t.md"}, "dave's\n");
    const std::string t = id_at(dave, "/t.md");
    run_ok(dave, {"share", "new", "t.md", carol.name});
    if (bob_too) run_ok(dave, {"share", "new", "t.md", bob.name});
    synced(dave);
    synced(carol);
    run_ok(carol, {"share", "accept", t, "F"});
    synced(carol);
    return t;
  }
  // alice writes /g/x.md and shares /g/ with bob to write and x.md with carol, who has a second
  // device; alice and carol's first device have synced.
  struct SharedTop {
    User alice, bob, carol, carol2;
    std::string g, x;
  };
  static SharedTop alices_shared_top() {
    SharedTop t{new_user(), new_user(), new_user(), {}, {}, {}};
    t.carol2 = User{t.carol.name, std::make_unique<CliSession>(server().base_url())};
    run_ok(t.carol2, {"account", "import"}, run_ok(t.carol, {"account", "export"}));
    run_ok(t.alice, {"new", "g/"});
    run_ok(t.alice, {"write", "g/x.md"}, "alice's\n");
    t.g = id_at(t.alice, "/g/");
    t.x = id_at(t.alice, "/g/x.md");
    run_ok(t.alice, {"share", "new", "g", t.bob.name});
    run_ok(t.alice, {"share", "new", "g/x.md", t.carol.name});
    synced(t.alice);
    synced(t.carol);
    return t;
  }
  // alice writes /g/t/s/x.md, shares /g/ with bob to write, and t, s and x.md with carol (t to
  // read; s and x.md to read, or s to write when `carol_writes`); carol has a second device,
  // and all but bob have synced.
  struct NestedShares {
    User alice, bob, carol, carol2;
    std::string g, s, x;
  };
  static NestedShares alices_nested_shares(bool carol_writes) {
    NestedShares t{new_user(), new_user(), new_user(), {}, {}, {}, {}};
    t.carol2 = User{t.carol.name, std::make_unique<CliSession>(server().base_url())};
    run_ok(t.carol2, {"account", "import"}, run_ok(t.carol, {"account", "export"}));
    run_ok(t.alice, {"new", "g/t/s/"});
    run_ok(t.alice, {"write", "g/t/s/x.md"}, "alice's\n");
    t.g = id_at(t.alice, "/g/");
    t.s = id_at(t.alice, "/g/t/s/");
    t.x = id_at(t.alice, "/g/t/s/x.md");
    run_ok(t.alice, {"share", "new", "g", t.bob.name});
    run_ok(t.alice, {"share", "new", "g/t", t.carol.name, "--read-only"});
    if (carol_writes) {
      run_ok(t.alice, {"share", "new", "g/t/s", t.carol.name});
    } else {
      for (const char* path : {"g/t/s", "g/t/s/x.md"})
        run_ok(t.alice, {"share", "new", path, t.carol.name, "--read-only"});
    }
    synced(t.alice);
    synced(t.carol);
    synced(t.carol2);
    return t;
  }
  // bob places /g/ in his root and moves t out of it into his root, which makes all of it his.
  static void bob_moves_t_into_his_root(const NestedShares& t) {
    synced(t.bob);
    run_ok(t.bob, {"share", "accept", t.g, "/"});
    synced(t.bob);
    run_ok(t.bob, {"move", "g/t", "/"});
    synced(t.bob);
  }
  // bob places /g/ in his root and moves x.md out of it into his root, which makes it his.
  static void bob_moves_x_into_his_root(const SharedTop& t) {
    synced(t.bob);
    run_ok(t.bob, {"share", "accept", t.g, "/"});
    synced(t.bob);
    run_ok(t.bob, {"move", "g/x.md", "/"});
    synced(t.bob);
  }
};

// alice shares d.md with bob, who may write it and places it in his root; bob shares /B/ with
// her, and she moves d.md into it: bob now owns a file he holds a link to. His sync deletes the
// link and keeps the file, with the edit he made through the link before he synced.
TEST_F(CliSyncUsers, AFileMovedIntoAFolderOfTheLinksOwnerLeavesTheFileAndNotTheLink) {
  User alice = new_user();
  User bob = new_user();
  run_ok(alice, {"write", "d.md"}, "alice's line\n");
  const std::string d = id_at(alice, "/d.md");
  run_ok(alice, {"share", "new", "d.md", bob.name});
  synced(alice);
  synced(bob);
  run_ok(bob, {"share", "accept", d, "/"});
  synced(bob);
  run_ok(bob, {"new", "B/"});
  const std::string b = id_at(bob, "/B/");
  run_ok(bob, {"share", "new", "B", alice.name});
  synced(bob);
  synced(alice);
  run_ok(alice, {"share", "accept", b, "/"});
  run_ok(alice, {"move", "d.md", "B"});
  synced(alice);

  run_ok(bob, {"write", "d.md"}, "alice's line\nbob's line\n");
  synced(bob);
  synced(bob);
  EXPECT_EQ(run_ok(bob, {"cat", "B/d.md"}), "alice's line\nbob's line\n");
  EXPECT_EQ(run_ok(bob, {"list", "-r"}), "/B/    \n/B/d.md\n");
  synced(alice);
  EXPECT_EQ(run_ok(alice, {"cat", "B/d.md"}), "alice's line\nbob's line\n");
  run_ok(bob, {"write", "B/d.md"}, "alice's line\nbob's line\nlater\n");
  synced(bob);
  synced(alice);
  EXPECT_EQ(run_ok(alice, {"cat", "B/d.md"}), "alice's line\nbob's line\nlater\n");
}

// carol shares /F/ with bob read-only (he never accepts it) and withdraws it, then places dave's
// shared document in /F/: the server holds, in what concerns bob, carol's link to a file bob
// cannot see. Bob's own changes still go.
TEST_F(CliSyncUsers, ALinkOfAnotherUserBelowAWithdrawnShareDoesNotStopAPush) {
  User carol = new_user();
  User bob = new_user();
  User dave = new_user();
  const std::string t = daves_document_below_a_withdrawn_share(carol, bob, dave, false);
  EXPECT_EQ(run_ok(carol, {"cat", "F/t.md"}), "dave's\n");

  synced(bob);
  run_ok(bob, {"write", "mine.md"}, "bob's\n");
  synced(bob);
  run_ok(bob, {"write", "mine.md"}, "bob's\nagain\n");
  synced(bob);
  auto key = bob.s->run({"account", "export"});
  ASSERT_EQ(key.status, 0) << describe(key);
  CliSession second(bob.s->api_url());
  auto imported = second.run({"account", "import"}, {.input = key.out});
  ASSERT_EQ(imported.status, 0) << describe(imported);
  auto pulled = second.run({"sync"});
  ASSERT_EQ(pulled.status, 0) << describe(pulled);
  auto seen = second.run({"cat", "mine.md"});
  EXPECT_EQ(seen.out, "bob's\nagain\n") << describe(seen);
}

// The same withdrawn share, and dave shares the document he gave carol with bob too: bob places
// it in his root and edits it. The server holds two links to it in what concerns bob, carol's
// and his own; only his is his to answer for, and his pushes go.
TEST_F(CliSyncUsers, ALinkOfAnotherUserBelowAWithdrawnShareDoesNotStopALinkToTheSameFile) {
  User carol = new_user();
  User bob = new_user();
  User dave = new_user();
  const std::string t = daves_document_below_a_withdrawn_share(carol, bob, dave, true);

  synced(bob);
  run_ok(bob, {"share", "accept", t, "/"});
  synced(bob);
  run_ok(bob, {"write", "t.md", "--append"}, "bob's\n");
  synced(bob);
  synced(dave);
  EXPECT_EQ(run_ok(dave, {"cat", "t.md"}), "dave's\nbob's\n");
  synced(carol);
  EXPECT_EQ(run_ok(carol, {"cat", "F/t.md"}), "dave's\nbob's\n");
}

// alice shares /F/ with carol and her second device syncs; it then shares /F/ with dave, away,
// while the first withdraws carol's share and places bob's document in /F/G/. The second device's
// share would put the link below a shared folder: its sync withdraws that share, keeps the link,
// and every later sync of both devices works.
TEST_F(CliSyncUsers, AShareGivenAwayAboveALinkPlacedMeanwhileIsWithdrawn) {
  User alice = new_user();
  User bob = new_user();
  User carol = new_user();
  User dave = new_user();
  auto key = alice.s->run({"account", "export"});
  ASSERT_EQ(key.status, 0) << describe(key);
  User alice2{alice.name, std::make_unique<CliSession>(alice.s->api_url())};
  auto imported = alice2.s->run({"account", "import"}, {.input = key.out});
  ASSERT_EQ(imported.status, 0) << describe(imported);
  run_ok(alice, {"new", "F/G/"});
  run_ok(alice, {"share", "new", "F", carol.name, "--read-only"});
  synced(alice);
  synced(alice2);
  run_ok(bob, {"write", "t.md"}, "bob's\n");
  const std::string t = id_at(bob, "/t.md");
  run_ok(bob, {"share", "new", "t.md", alice.name});
  synced(bob);

  run_ok(alice2, {"share", "new", "F", dave.name, "--read-only"});
  run_ok(alice, {"share", "remove", "F", carol.name});
  synced(alice);
  run_ok(alice, {"share", "accept", t, "F/G"});
  synced(alice);
  synced(alice2);
  synced(alice2);
  synced(alice);
  for (const User* u : {&alice, &alice2})
    EXPECT_EQ(run_ok(*u, {"cat", "F/G/t.md"}), "bob's\n");
}

// alice shares /g/ (holding x.md and s/) with carol, who may write it and places it in her root;
// while carol's device is away alice lowers her to read-only and edits g/x.md. Away, carol makes
// changes she may no longer make in /g/. Her return syncs, and every later one does too: what she
// may no longer do in /g/ is not done there, alice's /g/ stays as alice has it, and every line
// carol wrote is in a document of her tree outside /g/. A file moved and then deleted there once
// had its move made without its deletion, and every sync of carol failed; these are the histories
// that did (a move, an edit, a deletion or a new file alone never did).
TEST_F(CliSyncUsers, ChangesMadeAwayInAFolderLoweredToReadOnlyLeaveItAndKeepWhatWasWritten) {
  struct Step {
    std::vector<std::string> args;
    std::string input = "";
  };
  struct Case {
    const char* history;
    std::vector<Step> away;
    std::vector<std::string> written;  // what carol wrote, to be found outside /g/
  };
  const std::vector<Case> cases = {
      {"moved out and deleted",
       {{{"move", "/g/x.md", "/f/"}}, {{"delete", "--force", "/f/x.md"}}},
       {}},
      {"moved out, edited and deleted",
       {{{"move", "/g/x.md", "/f/"}},
        {{"write", "/f/x.md"}, "alice's\ncarol's edit\n"},
        {{"delete", "--force", "/f/x.md"}}},
       {"carol's edit"}},
      {"moved within and deleted",
       {{{"move", "/g/x.md", "/g/s/"}}, {{"delete", "--force", "/g/s/x.md"}}},
       {}},
      {"moved out, edited and deleted, with a new file and folder",
       {{{"move", "/g/x.md", "/f/"}},
        {{"write", "/g/n.md"}, "carol's new\n"},
        {{"write", "/f/x.md"}, "alice's\ncarol's edit\n"},
        {{"new", "/f/f3/"}},
        {{"delete", "--force", "/f/x.md"}}},
       {"carol's edit", "carol's new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.history);
    User alice = new_user();
    User carol = new_user();
    run_ok(alice, {"new", "g/s/"});
    run_ok(alice, {"write", "g/x.md"}, "alice's\n");
    const std::string g = id_at(alice, "/g/");
    run_ok(alice, {"share", "new", "g", carol.name});
    synced(alice);
    synced(carol);
    run_ok(carol, {"share", "accept", g, "/"});
    run_ok(carol, {"new", "f/"});
    synced(carol);

    run_ok(alice, {"share", "new", "g", carol.name, "--read-only"});
    run_ok(alice, {"write", "g/x.md"}, "alice's\nalice's later\n");
    synced(alice);
    for (const Step& step : c.away) run_ok(carol, step.args, step.input);

    synced(carol);
    synced(carol);
    synced(carol);
    synced(alice);
    const auto alices = documents(alice);
    EXPECT_EQ(alices, (std::map<std::string, std::string>{{"/g/x.md", "alice's\nalice's later\n"}}));
    const auto carols = documents(carol);
    EXPECT_EQ(carols.count("/g/x.md"), 1u);
    for (const auto& [path, text] : carols) {
      if (!path.starts_with("/g/")) continue;
      EXPECT_EQ(alices.count(path) ? alices.at(path) : "(not alice's)", text) << path;
    }
    for (const std::string& line : c.written) {
      bool found = false;
      for (const auto& [path, text] : carols)
        found = found || (!path.starts_with("/g/") && text.find(line) != std::string::npos);
      EXPECT_TRUE(found) << line;
    }
  }
}

// carol, a writer of alice's /F/, moves alice's x.md out into a folder of her own and shares it
// with alice read-only (and, in one case, then deletes it). alice's second device, away since it
// last saw x.md in /F/ and edited or renamed it there, learns all of it in one pull: it must end
// where the first device, which synced in between, ends, with its edit kept, and refuse nothing.
TEST_F(CliSyncUsers, AFileMovedOutOfASharedFolderAndSharedBackReachesADeviceThatWasAway) {
  for (const auto& [then_deleted, renamed] :
       std::vector<std::pair<bool, bool>>{{false, false}, {true, true}}) {
    SCOPED_TRACE(std::string(then_deleted ? "then deleted" : "kept") +
                 (renamed ? ", renamed away" : ", edited away"));
    User alice = new_user();
    User carol = new_user();
    auto key = alice.s->run({"account", "export"});
    ASSERT_EQ(key.status, 0) << describe(key);
    User away{alice.name, std::make_unique<CliSession>(alice.s->api_url())};
    auto imported = away.s->run({"account", "import"}, {.input = key.out});
    ASSERT_EQ(imported.status, 0) << describe(imported);
    run_ok(alice, {"new", "F/"});
    const std::string f = id_at(alice, "/F/");
    run_ok(alice, {"write", "F/x.md"}, "alice's\n");
    run_ok(alice, {"share", "new", "F", carol.name});
    synced(alice);
    synced(away);
    synced(carol);
    run_ok(carol, {"share", "accept", f, "/"});
    run_ok(carol, {"new", "C/"});
    run_ok(carol, {"move", "F/x.md", "C"});
    run_ok(carol, {"share", "new", "C/x.md", alice.name, "--read-only"});
    synced(carol);
    synced(alice);
    if (then_deleted) {
      run_ok(carol, {"delete", "--force", "C/x.md"});
      synced(carol);
      synced(alice);
    }
    if (renamed) {
      run_ok(away, {"rename", "F/x.md", "y.md"});
    } else {
      run_ok(away, {"write", "F/x.md"}, "alice's\naway's\n");
    }
    synced(away);
    synced(away);
    synced(alice);
    for (const auto& args : std::vector<std::vector<std::string>>{{"list", "-r"},
                                                                  {"share", "pending"}}) {
      auto here = alice.s->run(args);
      auto there = away.s->run(args);
      EXPECT_EQ(there.out, here.out) << describe(there);
    }
    if (!renamed) {
      EXPECT_EQ(run_ok(alice, {"cat", "F/x copy.md"}), "alice's\naway's\n");
    }
    auto r = away.s->run({"sync"});
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << describe(r);
  }
}

// bob shares x.md with alice to write, who places it in her root and whose second device syncs
// and goes away. bob moves x.md into a folder of his (alice sees neither place), and alice's first
// device edits it after taking the move: the away device learns both from one record signed by
// alice. It must take that record (the file stays where alice has it, with her edit), as the
// first device did, whether bob moved it once or twice and renamed it too.
TEST_F(CliSyncUsers, AWritersEditOverTheOwnersMoveBetweenPlacesTheAccountCannotSeeIsTaken) {
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "moved twice and renamed" : "moved once");
    User alice = new_user();
    User bob = new_user();
    auto key = alice.s->run({"account", "export"});
    ASSERT_EQ(key.status, 0) << describe(key);
    User away{alice.name, std::make_unique<CliSession>(alice.s->api_url())};
    auto imported = away.s->run({"account", "import"}, {.input = key.out});
    ASSERT_EQ(imported.status, 0) << describe(imported);
    run_ok(bob, {"write", "x.md"}, "bob's\n");
    const std::string x = id_at(bob, "/x.md");
    run_ok(bob, {"share", "new", "x.md", alice.name});
    synced(bob);
    synced(alice);
    run_ok(alice, {"share", "accept", x, "/"});
    synced(alice);
    synced(away);
    EXPECT_EQ(run_ok(away, {"cat", "x.md"}), "bob's\n");

    run_ok(bob, {"new", "B/C/"});
    run_ok(bob, {"move", "x.md", "B"});
    if (twice) {
      synced(bob);
      run_ok(bob, {"move", "B/x.md", "B/C"});
      run_ok(bob, {"rename", "B/C/x.md", "y.md"});
    }
    synced(bob);
    synced(alice);
    run_ok(alice, {"write", "x.md", "--append"}, "alice's\n");
    synced(alice);
    EXPECT_EQ(run_ok(alice, {"cat", "x.md"}), "bob's\nalice's\n");

    auto r = away.s->run({"sync"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << describe(r);
    EXPECT_EQ(run_ok(away, {"cat", "x.md"}), "bob's\nalice's\n");
    EXPECT_EQ(run_ok(away, {"list", "-r"}), run_ok(alice, {"list", "-r"}));
    synced(bob);
    EXPECT_EQ(run_ok(bob, {"cat", twice ? "B/C/y.md" : "B/x.md"}), "bob's\nalice's\n");
  }
}

// alice shares d.md with carol to write, and a folder /F/ with bob to write; she moves d.md into
// /F/, which carol cannot see, and bob edits it there. carol's device cannot tell bob's authority
// (a grant on a folder out of its sight) from a reader's forgery, and refuses his record; alice's
// device, which sees it, signs the record again as the owner's, and carol takes that. Likewise
// when bob once held a read grant on d.md itself that alice withdrew before his edit.
TEST_F(CliSyncUsers, AnEditByAWriterOfAFolderAShareeCannotSeeReachesTheShareeOnceTheOwnerSyncs) {
  for (const bool was_reader : {false, true}) {
    SCOPED_TRACE(was_reader ? "bob read d.md until alice withdrew it" : "bob never held d.md");
    User alice = new_user();
    User bob = new_user();
    User carol = new_user();
    run_ok(alice, {"write", "d.md"}, "alice's\n");
    const std::string d = id_at(alice, "/d.md");
    run_ok(alice, {"new", "F/"});
    const std::string f = id_at(alice, "/F/");
    run_ok(alice, {"share", "new", "d.md", carol.name});
    if (was_reader) run_ok(alice, {"share", "new", "d.md", bob.name, "--read-only"});
    run_ok(alice, {"share", "new", "F", bob.name});
    synced(alice);
    synced(carol);
    run_ok(carol, {"share", "accept", d, "/"});
    synced(carol);
    synced(bob);
    run_ok(bob, {"share", "accept", f, "/"});
    synced(bob);
    run_ok(alice, {"move", "d.md", "F"});
    if (was_reader) run_ok(alice, {"share", "remove", "F/d.md", bob.name});
    synced(alice);
    synced(carol);
    synced(bob);
    run_ok(bob, {"write", "F/d.md", "--append"}, "bob's\n");
    synced(bob);
    synced(alice);
    EXPECT_EQ(run_ok(alice, {"cat", "F/d.md"}), "alice's\nbob's\n");

    auto r = carol.s->run({"sync"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << describe(r);
    EXPECT_EQ(run_ok(carol, {"cat", "d.md"}), "alice's\nbob's\n");
    run_ok(carol, {"write", "d.md", "--append"}, "carol's\n");
    synced(carol);
    synced(alice);
    synced(bob);
    EXPECT_EQ(run_ok(bob, {"cat", "F/d.md"}), "alice's\nbob's\ncarol's\n");
    EXPECT_EQ(documents(carol),
              (std::map<std::string, std::string>{{"/d.md", "alice's\nbob's\ncarol's\n"}}));
  }
}

// carol places alice's x.md, shared with her, while the server's record of it is bob's edit, made
// under a grant on the folder above that carol cannot see, which her devices refuse until alice
// signs it again. The link keeps the rules as well over the server's record as over the version
// carol keeps (same owner, place and grants), so it goes at once: carol's other device shows the
// share placed, and once alice syncs both take bob's line.
TEST_F(CliSyncUsers, AShareAcceptedWhileAWritersEditOfItIsRefusedHereIsPlacedOnEveryDevice) {
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "carol reads x.md" : "carol writes x.md");
    User alice = new_user();
    User bob = new_user();
    User carol = new_user();
    User carol2{carol.name, std::make_unique<CliSession>(server().base_url())};
    run_ok(carol2, {"account", "import"}, run_ok(carol, {"account", "export"}));
    run_ok(alice, {"new", "g/"});
    run_ok(alice, {"write", "g/x.md"}, "alice's\n");
    const std::string g = id_at(alice, "/g/");
    const std::string x = id_at(alice, "/g/x.md");
    run_ok(alice, {"share", "new", "g", bob.name});
    if (read_only)
      run_ok(alice, {"share", "new", "g/x.md", carol.name, "--read-only"});
    else
      run_ok(alice, {"share", "new", "g/x.md", carol.name});
    synced(alice);
    synced(carol);
    synced(carol2);
    synced(bob);
    run_ok(bob, {"share", "accept", g, "/"});
    run_ok(bob, {"write", "g/x.md", "--append"}, "bob's\n");
    synced(bob);

    run_ok(carol, {"share", "accept", x, "/"});
    auto r = carol.s->run({"sync"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err.find("held back"), std::string::npos) << describe(r);
    synced(carol2);
    EXPECT_EQ(documents(carol2), (std::map<std::string, std::string>{{"/x.md", "alice's\n"}}));

    synced(alice);
    for (const User* u : {&carol, &carol2}) {
      r = u->s->run({"sync"});
      ASSERT_EQ(r.status, 0) << describe(r);
      EXPECT_EQ(r.err.find("refused"), std::string::npos) << describe(r);
      EXPECT_EQ(r.err.find("held back"), std::string::npos) << describe(r);
      EXPECT_EQ(documents(*u),
                (std::map<std::string, std::string>{{"/x.md", "alice's\nbob's\n"}}));
    }
  }
}

// carol, a writer of bob's /G/, gives alice write on it, and alice gives carol read in place of
// bob's grant, before either of bob's devices syncs: they refuse alice's record (a grant between
// two others proves nothing here, and carol's own record of hers never reached them). bob
// deletes /G/ on his second device: the owner's deletion of his own folder goes over that record
// all the same, and every device ends without /G/.
TEST_F(CliSyncUsers, AnOwnersDeletionGoesOverARecordOfHisFolderHisDevicesRefuse) {
  User alice = new_user();
  User bob = new_user();
  User carol = new_user();
  User bob2{bob.name, std::make_unique<CliSession>(server().base_url())};
  run_ok(bob2, {"account", "import"}, run_ok(bob, {"account", "export"}));
  run_ok(bob, {"new", "G/"});
  run_ok(bob, {"write", "G/n.md"}, "bob's\n");
  run_ok(bob, {"write", "b.md"}, "bob's own\n");
  const std::string g = id_at(bob, "/G/");
  run_ok(bob, {"share", "new", "G", carol.name});
  synced(bob);
  synced(bob2);
  synced(carol);
  run_ok(carol, {"share", "accept", g, "/"});
  run_ok(carol, {"share", "new", "G", alice.name});
  synced(carol);
  synced(alice);
  run_ok(alice, {"share", "accept", g, "/"});
  run_ok(alice, {"share", "new", "G", carol.name, "--read-only"});
  synced(alice);

  run_ok(bob2, {"delete", "--force", "G"});
  for (const User* u : {&bob2, &bob, &bob2, &carol, &alice}) {
    auto r = u->s->run({"sync"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err.find("held back"), std::string::npos) << describe(r);
  }
  for (const User* u : {&bob, &bob2})
    EXPECT_EQ(documents(*u), (std::map<std::string, std::string>{{"/b.md", "bob's own\n"}}));
  for (const User* u : {&alice, &carol})
    EXPECT_EQ(documents(*u), (std::map<std::string, std::string>{}));
}

// As above, but the owner's signature does not reach the server: the sync that took bob's edit
// still succeeds, warning; carol's device refuses his record as it would without the owner, and
// nothing stays wedged: once alice writes d.md again, under her own signature, carol takes it with
// bob's line, and carol's own edit made meanwhile is kept.
TEST_F(CliSyncUsers, AnOwnersSignatureThatDoesNotReachTheServerOnlyWarns) {
  User alice = new_user();
  User bob = new_user();
  User carol = new_user();
  run_ok(alice, {"write", "d.md"}, "alice's\n");
  const std::string d = id_at(alice, "/d.md");
  run_ok(alice, {"new", "F/"});
  const std::string f = id_at(alice, "/F/");
  run_ok(alice, {"share", "new", "d.md", carol.name});
  run_ok(alice, {"share", "new", "F", bob.name});
  synced(alice);
  synced(carol);
  run_ok(carol, {"share", "accept", d, "/"});
  synced(carol);
  synced(bob);
  run_ok(bob, {"share", "accept", f, "/"});
  synced(bob);
  run_ok(alice, {"move", "d.md", "F"});
  synced(alice);
  synced(carol);
  synced(bob);
  run_ok(bob, {"write", "F/d.md", "--append"}, "bob's\n");
  synced(bob);

  server().set_faults("/upsert-file-metadata-v2 error InternalError times 1\n");
  auto r = alice.s->run({"sync"});
  server().set_faults("");
  ASSERT_EQ(r.status, 0) << describe(r);
  std::ifstream log_file(alice.s->data_dir() / "kestrelle-cli.log");
  const std::string log{std::istreambuf_iterator<char>(log_file), {}};
  EXPECT_NE(log.find("the owner's signature over changes its grantees cannot judge was not sent"),
            std::string::npos)
      << log;
  EXPECT_EQ(run_ok(alice, {"cat", "F/d.md"}), "alice's\nbob's\n");

  synced(carol);
  EXPECT_EQ(run_ok(carol, {"cat", "d.md"}), "alice's\n");
  run_ok(carol, {"write", "d.md", "--append"}, "carol's\n");
  synced(carol);
  synced(alice);
  run_ok(alice, {"write", "F/d.md", "--append"}, "alice's again\n");
  synced(alice);
  synced(carol);
  synced(alice);
  synced(carol);
  const auto carols = documents(carol);
  ASSERT_TRUE(carols.contains("/d.md")) << describe(r);
  EXPECT_NE(carols.at("/d.md").find("bob's\n"), std::string::npos) << carols.at("/d.md");
  EXPECT_NE(carols.at("/d.md").find("alice's again\n"), std::string::npos) << carols.at("/d.md");
  bool kept = false;
  for (const auto& [path, content] : carols) kept |= content.find("carol's\n") != std::string::npos;
  EXPECT_TRUE(kept);
}

// alice's second device, away, moves /f2/ into /f1/; her first device, which still has /f2/ in
// the root, writes a document there, moves another one in, and deletes /f1/. The deletion takes
// what the first device saw in /f1/, and nothing of /f2/: when the second device returns, /f2/
// stays where the server has it, with both documents and every line in them, on both devices.
TEST_F(CliSyncUsers, AFolderMovedAwayIntoAFolderDeletedMeanwhileStaysWithWhatWasWrittenInIt) {
  struct Case {
    const char* history;
    std::vector<std::vector<std::string>> away;
  };
  const std::vector<Case> cases = {
      {"moved into the deleted folder", {{"move", "/f2/", "/f1/"}}},
      {"moved into a folder made away in the deleted one",
       {{"new", "/f1/g/"}, {"move", "/f2/", "/f1/g/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.history);
    User alice = new_user();
    auto key = alice.s->run({"account", "export"});
    ASSERT_EQ(key.status, 0) << describe(key);
    User away{alice.name, std::make_unique<CliSession>(alice.s->api_url())};
    auto imported = away.s->run({"account", "import"}, {.input = key.out});
    ASSERT_EQ(imported.status, 0) << describe(imported);
    run_ok(alice, {"new", "f1/"});
    run_ok(alice, {"write", "f2/old.md"}, "old\n");
    run_ok(alice, {"write", "d.md"}, "alice's\n");
    synced(alice);
    synced(away);
    for (const auto& args : c.away) run_ok(away, args);

    run_ok(alice, {"write", "f2/n.md"}, "written meanwhile\n");
    run_ok(alice, {"move", "/d.md", "/f2/"});
    run_ok(alice, {"write", "f2/d.md"}, "alice's\nmoved in\n");
    run_ok(alice, {"delete", "--force", "/f1/"});
    synced(alice);
    synced(away);
    synced(away);
    synced(alice);
    const std::map<std::string, std::string> want{{"/f2/d.md", "alice's\nmoved in\n"},
                                                  {"/f2/n.md", "written meanwhile\n"},
                                                  {"/f2/old.md", "old\n"}};
    EXPECT_EQ(documents(alice), want);
    EXPECT_EQ(documents(away), want);
    EXPECT_EQ(run_ok(away, {"list", "-r"}), run_ok(alice, {"list", "-r"}));
  }
}

// One user's two devices: one edits n.md and deletes /F/; the other, not synced since, edits
// n.md too and moves it into /F/. The move cannot hold, and the copy it leaves of the local
// edit keeps the other device's edit as well: every line written is on both devices.
TEST_F(CliSyncUsers, AnEditMovedIntoAFolderDeletedMeanwhileKeepsTheOtherDevicesEditToo) {
  User bob = new_user();
  auto key = bob.s->run({"account", "export"});
  ASSERT_EQ(key.status, 0) << describe(key);
  User bob2{bob.name, std::make_unique<CliSession>(server().base_url())};
  run_ok(bob2, {"account", "import"}, key.out + "\n");
  run_ok(bob, {"write", "n.md"}, "first\n");
  run_ok(bob, {"new", "F/"});
  synced(bob);
  synced(bob2);

  run_ok(bob, {"write", "n.md"}, "first\nbob's line\n");
  run_ok(bob, {"delete", "--force", "F"});
  synced(bob);
  run_ok(bob2, {"write", "n.md"}, "first\nsecond device's line\n");
  run_ok(bob2, {"move", "n.md", "F"});
  synced(bob2);
  synced(bob);

  for (const User* u : {&bob2, &bob}) {
    std::string all;
    for (const auto& [path, content] : documents(*u)) all += path + ": " + content;
    for (const char* line : {"bob's line", "second device's line"})
      EXPECT_NE(all.find(line), std::string::npos) << line << " is lost on a device:\n" << all;
  }
  EXPECT_EQ(documents(bob), documents(bob2));
}

// carol shares F/x.md with alice, who places it in her root as /x.md; carol renames it d.md,
// (in one case) writes a new F/x.md, and shares F/ with alice, who places it in her root too.
// alice's listing shows carol's first document at /x.md only, where her link is: F/x.md names
// the new document or nothing, never the one her link shows elsewhere, for `cat` and for
// `write`, which would otherwise replace the other document's text.
TEST_F(CliSyncUsers, APathInAFolderNamesWhatTheListingShowsThereNotAFileLinkedElsewhere) {
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "a new F/x.md" : "no other F/x.md");
    User carol = new_user();
    User alice = new_user();
    run_ok(carol, {"write", "F/x.md"}, "first\n");
    const std::string d = id_at(carol, "/F/x.md");
    const std::string f = id_at(carol, "/F/");
    run_ok(carol, {"share", "new", "F/x.md", alice.name});
    synced(carol);
    synced(alice);
    run_ok(alice, {"share", "accept", d, "/"});
    synced(alice);
    run_ok(carol, {"rename", "F/x.md", "d.md"});
    if (other) run_ok(carol, {"write", "F/x.md"}, "second\n");
    run_ok(carol, {"share", "new", "F", alice.name});
    synced(carol);
    synced(alice);
    run_ok(alice, {"share", "accept", f, "/"});
    synced(alice);

    EXPECT_EQ(run_ok(alice, {"cat", "x.md"}), "first\n");
    auto in_f = alice.s->run({"cat", "F/x.md"});
    if (!other) {
      EXPECT_EQ(in_f.status, 1) << describe(in_f);
      EXPECT_EQ(in_f.out, "");
      continue;
    }
    EXPECT_EQ(in_f.status, 0) << describe(in_f);
    EXPECT_EQ(in_f.out, "second\n");
    run_ok(alice, {"write", "F/x.md"}, "second\nalice's\n");
    synced(alice);
    synced(carol);
    EXPECT_EQ(run_ok(carol, {"cat", "F/x.md"}), "second\nalice's\n");
    EXPECT_EQ(run_ok(carol, {"cat", "F/d.md"}), "first\n");
  }
}


// alice shares n.md with bob, who may write it, and bob shares /F/ with her; bob's device sees
// both and goes away. Meanwhile alice may withdraw bob's share, moves n.md into /F/ (bob now owns
// it), and bob's other device may delete /F/ or alice's device that was away may edit n.md. The
// device that was away then places n.md in its root and edits it through the link: the link is
// to a file bob owns, and his syncs must still end, with his edit kept.
TEST_F(CliSyncUsers, ALinkPlacedAwayToAFileMovedMeanwhileIntoTheLinkOwnersFolderDoesNotStopSyncs) {
  struct Case {
    const char* name;
    bool withdraw, delete_folder, alice_away_edits;
    bool made_meanwhile = false;  // bob's other device makes /G/F/ while bob is away
    bool via_top = false;         // alice reads /G/ and reaches /G/F/ through it
    bool bob_away_moves = false;  // bob, away, lets alice write /G/, moves it into /X/, deletes /X/
  };
  const Case cases[] = {
      {"the move alone", false, false, false},
      {"the share withdrawn first", true, false, false},
      {"the folder deleted after the move", false, true, false},
      {"withdrawn and deleted", true, true, false},
      {"withdrawn, deleted, and an edit of alice's device that was away", true, true, true},
      {"an edit of alice's device that was away", false, false, true},
      {"made meanwhile", false, false, false, true},
      {"made meanwhile, withdrawn", true, false, false, true},
      {"made meanwhile, deleted", false, true, false, true},
      {"made meanwhile, withdrawn, deleted", true, true, false, true},
      {"made meanwhile, withdrawn, deleted, edited", true, true, true, true},
      {"via top", false, false, false, true, true},
      {"via top, withdrawn", true, false, false, true, true},
      {"via top, withdrawn, deleted", true, true, false, true, true},
      {"via top, withdrawn, deleted, edited", true, true, true, true, true},
      {"via top, deleted, edited", false, true, true, true, true},
      {"bob moves away", false, false, false, true, true, true},
      {"bob moves away, withdrawn, deleted", true, true, false, true, true, true},
      {"bob moves away, withdrawn, deleted, edited", true, true, true, true, true, true},
      {"bob moves away, deleted, edited", false, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User alice = new_user();
    User bob = new_user();
    auto second = [&](const User& u) {
      User d{u.name, std::make_unique<CliSession>(server().base_url())};
      const std::string key = run_ok(u, {"account", "export"});
      run_ok(d, {"account", "import"}, key);
      synced(d);
      return d;
    };
    User alice2 = second(alice);
    User bob2 = second(bob);
    run_ok(alice, {"write", "n.md"}, "alice's line\n");
    const std::string n = id_at(alice, "/n.md");
    run_ok(alice, {"share", "new", "n.md", bob.name});
    synced(alice);
    if (c.made_meanwhile) run_ok(bob, {"new", "G/"});
    if (c.via_top) run_ok(bob, {"share", "new", "G", alice.name, "--read-only"});
    const User& maker = c.made_meanwhile ? bob2 : bob;
    const std::string top = c.made_meanwhile ? "G" : "F";
    if (!c.made_meanwhile) {
      run_ok(bob, {"new", "F/"});
      run_ok(bob, {"share", "new", "F", alice.name});
    }
    synced(bob);
    synced(bob2);
    synced(alice);
    synced(alice2);
    if (c.made_meanwhile) {
      run_ok(bob2, {"new", "G/F/"});
      run_ok(bob2, {"share", "new", "G/F", alice.name});
      synced(bob2);
      synced(alice);
    }
    const std::string f = id_at(maker, "/" + (c.made_meanwhile ? std::string("G/F/") : "F/"));
    if (c.via_top) {
      run_ok(alice, {"share", "accept", id_at(bob, "/G/"), "/"});
    } else {
      run_ok(alice, {"share", "accept", f, "/"});
    }
    if (c.withdraw) {
      run_ok(alice, {"share", "remove", "n.md", bob.name});
      synced(alice);
    }
    run_ok(alice, {"move", "n.md", c.via_top ? "G/F" : "F"});
    synced(alice);
    if (c.delete_folder) {
      synced(bob2);
      run_ok(bob2, {"delete", "--force", top});
      synced(bob2);
    }
    if (c.alice_away_edits) {
      run_ok(alice2, {"write", "n.md"}, "alice's line\nalice2's line\n");
      synced(alice2);
    }
    if (c.bob_away_moves) {
      run_ok(bob, {"share", "new", "G", alice.name});
      run_ok(bob, {"new", "X/"});
      run_ok(bob, {"move", "G", "X"});
    }
    run_ok(bob, {"share", "accept", n, "/"});
    run_ok(bob, {"write", "n.md"}, "alice's line\nbob's line\n");
    if (c.bob_away_moves) run_ok(bob, {"delete", "--force", "X"});
    for (int i = 0; i < 2; ++i) {
      auto r = bob.s->run({"sync"});
      EXPECT_EQ(r.status, 0) << describe(r);
      EXPECT_EQ(r.err.find("rror"), std::string::npos) << describe(r);
    }
    bool kept = false;
    for (const auto& [path, content] : documents(bob))
      kept = kept || content.find("bob's line") != std::string::npos;
    EXPECT_TRUE(kept) << run_ok(bob, {"list", "-r"});
  }
}

// alice shares x.md with bob, who may write it. bob's second device moves /A/B/ into the root and
// (in most cases) places x.md there; his first device, away, places x.md in /A/B/ (and may edit
// it there) and deletes /A/. The server's /B/ is not under /A/, so the deletion leaves it, and the
// link made away in it with it: the link the away device's tree holds deleted is the one alive
// beside the second device's. Its sync keeps the second device's link only, with every line bob
// wrote, and both devices end alike.
TEST_F(CliSyncUsers,
       ALinkPlacedAwayInAFolderMovedOutOfOneDeletedAwayGivesWayToTheOtherDevicesLink) {
  struct Case {
    const char* name;
    bool other_links;  // the second device places x.md too
    bool deletes;      // the away device deletes /A/ after placing x.md in /A/B/
    bool edits;        // the away device edits x.md through its link before that
  };
  const Case cases[] = {
      {"both link, the away one's folder deleted", true, true, false},
      {"both link, the away one edits and deletes its folder", true, true, true},
      {"both link, nothing deleted", true, false, true},
      {"only the away device links, and deletes", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User alice = new_user();
    User bob = new_user();
    User bob2{bob.name, std::make_unique<CliSession>(server().base_url())};
    run_ok(bob2, {"account", "import"}, run_ok(bob, {"account", "export"}));
    run_ok(alice, {"write", "x.md"}, "alice's line\n");
    const std::string x = id_at(alice, "/x.md");
    run_ok(alice, {"share", "new", "x.md", bob.name});
    synced(alice);
    run_ok(bob, {"new", "A/B/"});
    synced(bob);
    synced(bob2);

    run_ok(bob2, {"move", "A/B", "/"});
    if (c.other_links) run_ok(bob2, {"share", "accept", x, "/"});
    synced(bob2);
    run_ok(bob, {"share", "accept", x, "A/B"});
    if (c.edits) run_ok(bob, {"write", "A/B/x.md"}, "alice's line\nbob's line\n");
    if (c.deletes) run_ok(bob, {"delete", "--force", "A"});
    synced(bob);
    synced(bob);
    synced(bob2);
    synced(bob);

    const std::string listed = run_ok(bob, {"list", "-r"});
    EXPECT_EQ(run_ok(bob2, {"list", "-r"}), listed);
    EXPECT_EQ(documents(bob2), documents(bob));
    std::size_t links = 0;
    for (const auto& [path, content] : documents(bob)) {
      if (!path.ends_with("x.md")) continue;
      ++links;
      EXPECT_EQ(content, c.edits ? "alice's line\nbob's line\n" : "alice's line\n") << path;
    }
    EXPECT_EQ(links, 1u) << listed;
    if (c.other_links) EXPECT_NE(("\n" + listed).find("\n/x.md\n"), std::string::npos) << listed;
    synced(alice);
    EXPECT_EQ(run_ok(alice, {"cat", "x.md"}),
              c.edits ? "alice's line\nbob's line\n" : "alice's line\n");
  }
}

// carol shares /F/ (holding n.md) with bob, who reads it and places it in his root (in one case
// she gives him n.md itself to write too); alice shares /A/ with carol to write, and carol moves
// /F/ into it: /F/ is alice's now, and carol signed the move. bob's device knows /F/ as carol's
// until it takes that move, and can judge no other signature over it: whether it syncs before
// alice's device or after, it must take the move, and then alice's edit and carol's edit of
// F/n.md, as alice's device shows them.
TEST_F(CliSyncUsers, AFolderItsOwnerMovesIntoAnothersShareReachesItsReaderAsTheNewOwnersFolder) {
  struct Case {
    const char* name;
    bool bob_first;   // bob's device syncs the move before alice's does
    bool n_to_bob;    // carol gives bob n.md itself to write
  };
  const Case cases[] = {
      {"alice's device first", false, false},
      {"alice's device first, n.md given to bob", false, true},
      {"bob's device first", true, false},
      {"bob's device first, n.md given to bob", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    User alice = new_user();
    User bob = new_user();
    User carol = new_user();
    run_ok(carol, {"write", "F/n.md"}, "carol's\n");
    const std::string f = id_at(carol, "/F/");
    run_ok(carol, {"share", "new", "F", bob.name, "--read-only"});
    if (c.n_to_bob) run_ok(carol, {"share", "new", "F/n.md", bob.name});
    synced(carol);
    run_ok(alice, {"new", "A/"});
    const std::string a = id_at(alice, "/A/");
    run_ok(alice, {"share", "new", "A", carol.name});
    synced(alice);
    synced(bob);
    run_ok(bob, {"share", "accept", f, "/"});
    synced(bob);
    synced(carol);
    run_ok(carol, {"share", "accept", a, "/"});
    run_ok(carol, {"move", "F", "A"});
    synced(carol);
    if (c.bob_first) synced(bob);
    synced(alice);
    EXPECT_EQ(run_ok(alice, {"cat", "A/F/n.md"}), "carol's\n");
    auto r = bob.s->run({"sync"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << describe(r);

    run_ok(alice, {"write", "A/F/n.md", "--append"}, "alice's\n");
    synced(alice);
    synced(carol);
    run_ok(carol, {"write", "A/F/n.md", "--append"}, "carol's edit\n");
    synced(carol);
    synced(alice);
    EXPECT_EQ(run_ok(alice, {"cat", "A/F/n.md"}), "carol's\nalice's\ncarol's edit\n");
    r = bob.s->run({"sync"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err.find("refused"), std::string::npos) << describe(r);
    EXPECT_EQ(run_ok(bob, {"cat", "F/n.md"}), "carol's\nalice's\ncarol's edit\n");
  }
}

// alice shares r.md and /F/ with carol, who places both, and moves r.md into /F/S/; carol edits
// r.md before her next sync while alice edits it too, moves /F/S/ out of /F/ into her own root
// and deletes /F/. carol's pull shows r.md deleted with /F/ (the folder left her view before
// that), but the server still lists it: her edit is merged with alice's and her syncs go on.
TEST_F(CliSyncUsers, AnEditOfAShareMovedOutOfADeletedFolderMeanwhileDoesNotStopSyncs) {
  User alice = new_user();
  User carol = new_user();
  run_ok(alice, {"write", "r.md"}, "alice's\n");
  run_ok(alice, {"new", "F/S/"});
  const std::string r = id_at(alice, "/r.md");
  const std::string f = id_at(alice, "/F/");
  run_ok(alice, {"share", "new", "r.md", carol.name});
  run_ok(alice, {"share", "new", "F", carol.name});
  synced(alice);
  synced(carol);
  run_ok(carol, {"share", "accept", r, "/"});
  run_ok(carol, {"share", "accept", f, "/"});
  synced(carol);
  run_ok(alice, {"move", "r.md", "F/S"});
  synced(alice);
  synced(carol);

  run_ok(carol, {"write", "r.md"}, "alice's\ncarol's\n");
  run_ok(alice, {"write", "F/S/r.md"}, "alice's\nalice's again\n");
  run_ok(alice, {"move", "F/S", "/"});
  run_ok(alice, {"delete", "--force", "F"});
  synced(alice);
  for (int i = 0; i < 2; ++i) synced(carol);
  bool kept = false;
  for (const auto& [path, content] : documents(carol))
    kept = kept || content.find("carol's") != std::string::npos;
  EXPECT_TRUE(kept) << run_ok(carol, {"list", "-r"});
  synced(alice);
  synced(carol);
  EXPECT_EQ(run_ok(alice, {"cat", "S/r.md"}), "alice's\ncarol's\nalice's again\n");
  EXPECT_EQ(run_ok(carol, {"cat", "r.md"}), "alice's\ncarol's\nalice's again\n");
}

// alice lets carol write /team/ and bob read /team/sub/; carol deletes /team/sub/. bob's devices
// cannot see carol's authority (a grant on a folder above the share's top) and refuse her record,
// as they refuse a stranger's. bob's device that was away meanwhile places the share: the server
// takes no link to a deleted file, so that link is dropped, and both of bob's devices show the
// same tree and keep syncing.
TEST_F(CliSyncUsers, AShareTopDeletedByAWriterAboveItLeavesNoLinkWaitingOnAShareesDevice) {
  User alice = new_user();
  User bob = new_user();
  User carol = new_user();
  User bob2{bob.name, std::make_unique<CliSession>(server().base_url())};
  run_ok(bob2, {"account", "import"}, run_ok(bob, {"account", "export"}));
  run_ok(alice, {"new", "team/sub/"});
  run_ok(alice, {"write", "team/sub/doc.md"}, "alice's\n");
  const std::string team = id_at(alice, "/team/");
  const std::string sub = id_at(alice, "/team/sub/");
  run_ok(alice, {"share", "new", "team", carol.name});
  run_ok(alice, {"share", "new", "team/sub", bob.name, "--read-only"});
  synced(alice);
  synced(carol);
  run_ok(carol, {"share", "accept", team, "/"});
  synced(carol);
  synced(bob);
  synced(bob2);

  run_ok(carol, {"delete", "--force", "team/sub"});
  synced(carol);
  run_ok(bob2, {"share", "accept", sub, "/"});
  for (const User* u : {&bob2, &bob, &alice, &bob2, &bob}) synced(*u);
  EXPECT_EQ(run_ok(alice, {"list", "-r"}).find("sub"), std::string::npos);
  EXPECT_EQ(run_ok(bob2, {"list", "-r"}), run_ok(bob, {"list", "-r"}));
  EXPECT_EQ(documents(bob2), (std::map<std::string, std::string>{}));
  auto r = bob2.s->run({"sync"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err.find("held back"), std::string::npos) << describe(r);
}

// alice shares n.md with bob to write; bob's second device syncs and goes away (in some cases
// before alice shares n.md, so that it learns n.md as a new file). bob's first device makes /F/
// (in a folder G the away device knows, or at his top) and lets alice write it; alice (her share
// of n.md perhaps withdrawn) moves n.md into it, which makes it bob's, and edits it (or not);
// bob lowers her to read-only (and perhaps deletes the folder). The away device never saw /F/:
// it learns the grant at its lowest and alice's record in one pull. Away, it placed n.md in its
// root and edited it, when it knew n.md. It must end as the first device does, with its edit
// kept, and refuse nothing.
TEST_F(CliSyncUsers, AFileMovedIntoAFolderWhoseGrantWasGivenAndLoweredWhileADeviceWasAwayReachesIt) {
  struct Case {
    const char* name;
    bool nested, withdrawn, deleted;
    bool edited = true;  // alice edits n.md in /F/ before her device syncs the move
    bool away_saw_n = true;  // else bob's second device went away before alice shared n.md
  };
  const Case cases[] = {
      {"at the top", false, false, false},
      {"at the top, deleted", false, false, true},
      {"nested, withdrawn, the top deleted", true, true, true},
      {"nested, withdrawn", true, true, false},
      {"at the top, moved alone", false, false, false, false},
      {"nested, withdrawn, the top deleted, moved alone", true, true, true, false},
      {"never seen away", false, false, false, true, false},
      {"never seen away, moved alone", false, false, false, false, false},
      {"never seen away, nested, withdrawn, the top deleted", true, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User alice = new_user();
    User bob = new_user();
    const std::string key = run_ok(bob, {"account", "export"});
    User away{bob.name, std::make_unique<CliSession>(server().base_url())};
    run_ok(away, {"account", "import"}, key);
    if (c.nested) run_ok(bob, {"new", "G/"});
    synced(bob);
    if (!c.away_saw_n) synced(away);
    run_ok(alice, {"write", "n.md"}, "alice's line\n");
    const std::string n = id_at(alice, "/n.md");
    run_ok(alice, {"share", "new", "n.md", bob.name});
    synced(alice);
    synced(bob);
    if (c.away_saw_n) synced(away);
    if (c.withdrawn) {
      run_ok(alice, {"share", "remove", "n.md", bob.name});
      synced(alice);
    }
    const std::string f_path = c.nested ? "G/F" : "F";
    run_ok(bob, {"new", f_path + "/"});
    const std::string f = id_at(bob, "/" + f_path + "/");
    run_ok(bob, {"share", "new", f_path, alice.name});
    synced(bob);
    synced(alice);
    run_ok(alice, {"share", "accept", f, "/"});
    run_ok(alice, {"move", "n.md", "F"});
    const std::string alices = c.edited ? "alice's line\nalice's second line\n" : "alice's line\n";
    if (c.edited) run_ok(alice, {"write", "F/n.md"}, alices);
    synced(alice);
    synced(bob);
    EXPECT_EQ(run_ok(bob, {"cat", f_path + "/n.md"}), alices);
    run_ok(bob, {"share", "new", f_path, alice.name, "--read-only"});
    synced(bob);
    if (c.deleted) {
      run_ok(bob, {"delete", "--force", c.nested ? "G" : "F"});
      synced(bob);
    }

    if (c.away_saw_n) {
      run_ok(away, {"share", "accept", n, "/"});
      run_ok(away, {"write", "n.md"}, "alice's line\nbob's line\n");
    }
    for (int i = 0; i < 2; ++i) {
      auto r = away.s->run({"sync"});
      EXPECT_EQ(r.status, 0) << describe(r);
      EXPECT_EQ(r.err.find("refused"), std::string::npos) << describe(r);
    }
    synced(bob);
    synced(away);
    EXPECT_EQ(run_ok(away, {"list", "-r"}), run_ok(bob, {"list", "-r"}));
    const auto there = documents(away);
    EXPECT_EQ(there, documents(bob));
    bool kept = !c.away_saw_n;
    for (const auto& [path, content] : there)
      kept = kept || content.find("bob's line") != std::string::npos;
    EXPECT_TRUE(kept) << run_ok(away, {"list", "-r"});
  }
}

// alice shares /g/ with bob to write and /g/x.md with carol; bob edits x.md and moves it into
// his own root. carol's device sees neither folder, and bob holds no grant on x.md itself: his
// move, signed by him as its new owner, is one any key that ever read the file could sign, so
// her device keeps x.md as last synced. Her own edit of it meanwhile is kept as a copy, and her
// syncs go on.
TEST_F(CliSyncUsers, AShareTopMovedIntoTheOwnTreeOfAWriterAboveItStaysAsLastSyncedForItsSharee) {
  User alice = new_user();
  User bob = new_user();
  User carol = new_user();
  run_ok(alice, {"new", "g/"});
  run_ok(alice, {"write", "g/x.md"}, "alice's\n");
  const std::string g = id_at(alice, "/g/");
  const std::string x = id_at(alice, "/g/x.md");
  run_ok(alice, {"share", "new", "g", bob.name});
  run_ok(alice, {"share", "new", "g/x.md", carol.name});
  synced(alice);
  synced(carol);
  run_ok(carol, {"share", "accept", x, "/"});
  synced(carol);
  synced(bob);
  run_ok(bob, {"share", "accept", g, "/"});
  synced(bob);

  run_ok(bob, {"write", "g/x.md"}, "alice's\nbob's\n");
  synced(bob);
  run_ok(bob, {"move", "g/x.md", "/"});
  synced(bob);
  EXPECT_EQ(documents(bob).at("/x.md"), "alice's\nbob's\n");

  run_ok(carol, {"write", "x.md"}, "alice's\ncarol's\n");
  synced(carol);
  synced(carol);
  const auto shown = documents(carol);
  ASSERT_TRUE(shown.contains("/x.md")) << run_ok(carol, {"list", "-r"});
  EXPECT_EQ(shown.at("/x.md"), "alice's\n");
  bool kept = false;
  for (const auto& [path, content] : shown)
    kept = kept || (path != "/x.md" && content == "alice's\ncarol's\n");
  EXPECT_TRUE(kept) << run_ok(carol, {"list", "-r"});
}

// The same move, with carol on two devices: before her first device pulls bob's move, it places
// the share, or renames or edits the share it placed. Its change of x.md can never go (the server
// holds x.md in bob's tree, in a record both of carol's devices refuse for good), so held back it
// would leave her first device apart from her second for good. Her two devices end alike: the
// share as last synced (pending where it was never placed), and an edit kept as a copy on both.
TEST_F(CliSyncUsers, AShareTopMovedIntoTheOwnTreeOfAWriterAboveItEndsAlikeOnTheShareesDevices) {
  struct Case {
    const char* name;
    bool placed;  // carol placed the share, on both devices, before bob's move
    std::vector<std::vector<std::string>> steps;  // carol's first device, before it pulls
    std::string input;
    bool copy;  // carol's line is kept in a copy
  };
  const Case cases[] = {
      {"the share placed", false, {{"share", "accept", "X", "/"}}, "", false},
      {"the share renamed", true, {{"rename", "x.md", "y.md"}}, "", false},
      {"the share moved", true, {{"new", "mine/"}, {"move", "x.md", "mine"}}, "", false},
      {"the share edited and renamed",
       true,
       {{"write", "x.md"}, {"rename", "x.md", "y.md"}},
       "alice's\ncarol's\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedTop t = alices_shared_top();
    auto& [alice, bob, carol, carol2, g, x] = t;
    if (c.placed) {
      run_ok(carol, {"share", "accept", x, "/"});
      synced(carol);
    }
    synced(carol2);
    bob_moves_x_into_his_root(t);

    for (auto step : c.steps) {
      for (auto& arg : step)
        if (arg == "X") arg = x;
      run_ok(carol, step, step.front() == "write" ? c.input : "");
    }
    for (const User* u : {&carol, &carol, &carol2, &carol, &carol2}) synced(*u);
    EXPECT_EQ(run_ok(carol, {"list", "-r"}), run_ok(carol2, {"list", "-r"}));
    const auto shown = documents(carol);
    EXPECT_EQ(shown, documents(carol2));
    if (c.placed) {
      ASSERT_TRUE(shown.contains("/x.md")) << run_ok(carol, {"list", "-r"});
      EXPECT_EQ(shown.at("/x.md"), "alice's\n");
    }
    bool kept = false;
    for (const auto& [path, content] : shown) kept = kept || content == "alice's\ncarol's\n";
    EXPECT_EQ(kept, c.copy) << run_ok(carol, {"list", "-r"});
    auto r = carol.s->run({"sync"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err.find("held back"), std::string::npos) << describe(r);
  }
}

// The same move, refused for good on carol's devices, and then a later record ends it: bob
// shares x.md with alice, who writes it. Her record carries bob's move, and she owned x.md as
// carol's devices last synced it, so both take it and show her line.
TEST_F(CliSyncUsers, AShareTopMovedIntoAWritersTreeIsTakenOnceItsFormerOwnerWritesIt) {
  SharedTop t = alices_shared_top();
  auto& [alice, bob, carol, carol2, g, x] = t;
  run_ok(carol, {"share", "accept", x, "/"});
  synced(carol);
  synced(carol2);
  bob_moves_x_into_his_root(t);
  run_ok(carol, {"rename", "x.md", "y.md"});
  for (const User* u : {&carol, &carol2}) synced(*u);

  run_ok(bob, {"share", "new", "x.md", alice.name});
  synced(bob);
  synced(alice);
  run_ok(alice, {"share", "accept", x, "/"});
  run_ok(alice, {"write", "x.md", "--append"}, "alice's again\n");
  synced(alice);
  for (const User* u : {&carol, &carol2, &carol}) synced(*u);
  EXPECT_EQ(run_ok(carol, {"list", "-r"}), run_ok(carol2, {"list", "-r"}));
  const auto shown = documents(carol);
  EXPECT_EQ(shown, documents(carol2));
  ASSERT_TRUE(shown.contains("/x.md")) << run_ok(carol, {"list", "-r"});
  EXPECT_EQ(shown.at("/x.md"), "alice's\nalice's again\n");
}

// Shares that lie below the share's top go with it: alice shares /g/t/, /g/t/s/ and
// /g/t/s/x.md with carol, and bob moves t into his root, which makes everything below it his.
// carol's devices refuse the records of s and x.md too (their new owner's folder is a record
// they refused), and do so at every pull while the server holds t there. Her first device
// places s and her second x.md, both after the move: each link would wait on its own device
// for good, and the two devices would show different trees. Neither is made, so both show
// what they last synced, with all three shares pending.
TEST_F(CliSyncUsers, SharesBelowAShareTopMovedIntoAWritersTreeEndAlikeOnTheShareesDevices) {
  NestedShares t = alices_nested_shares(false);
  auto& [alice, bob, carol, carol2, g, s, x] = t;
  bob_moves_t_into_his_root(t);

  run_ok(carol, {"share", "accept", s, "/"});
  run_ok(carol2, {"share", "accept", x, "/"});
  for (const User* u : {&carol, &carol2, &carol, &carol2}) synced(*u);
  EXPECT_EQ(run_ok(carol, {"list", "-r"}), run_ok(carol2, {"list", "-r"}));
  EXPECT_EQ(documents(carol), documents(carol2));
  const std::string pending = run_ok(carol, {"share", "pending"});
  EXPECT_EQ(pending, run_ok(carol2, {"share", "pending"}));
  for (const std::string& id : {s, x}) EXPECT_NE(pending.find(id), std::string::npos) << pending;
  for (const User* u : {&carol, &carol2}) {
    auto r = u->s->run({"sync"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err.find("held back"), std::string::npos) << describe(r);
  }
}

// The same move, where carol placed s and synced before it, and may write x.md: after bob's
// move her first device appends a line to s/x.md. The server holds x.md in bob's tree, where her
// edit (named for alice's) cannot go; it is not made, and her line is kept in a copy that both
// of her devices show.
TEST_F(CliSyncUsers, AnEditBelowAShareTopMovedIntoAWritersTreeIsKeptAsACopyOnBothDevices) {
  NestedShares t = alices_nested_shares(true);
  auto& [alice, bob, carol, carol2, g, s, x] = t;
  run_ok(carol, {"share", "accept", s, "/"});
  synced(carol);
  synced(carol2);
  bob_moves_t_into_his_root(t);

  run_ok(carol, {"write", "s/x.md", "--append"}, "carol's\n");
  for (const User* u : {&carol, &carol2, &carol, &carol2}) synced(*u);
  EXPECT_EQ(run_ok(carol, {"list", "-r"}), run_ok(carol2, {"list", "-r"}));
  const auto shown = documents(carol);
  EXPECT_EQ(shown, documents(carol2));
  bool kept = false;
  for (const auto& [path, content] : shown) kept = kept || content == "alice's\ncarol's\n";
  EXPECT_TRUE(kept) << run_ok(carol, {"list", "-r"});
  for (const User* u : {&carol, &carol2}) {
    auto r = u->s->run({"sync"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err.find("held back"), std::string::npos) << describe(r);
  }
}

// bob's second device is away while his first moves /f2/x.md into /s/, a folder carol may
// write; carol moves it from there into her own root, which makes it hers, and gives bob write
// on it. The second device knows x.md only in f2, where carol may not write: it cannot tell
// her record from one that took bob's file out of a folder she never could write, and refused
// it for good, showing f2/x.md while bob's first device shows it carol's. The first device,
// which saw the whole history and took the record, signs it again as bob's; both devices then
// show the same tree, and carol's line.
TEST_F(CliSyncUsers, AFileAWriterTookIntoTheirTreeEndsAlikeOnTheOwnersDeviceThatMissedWhereItWas) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> away;  // bob's second device, before it pulls
    std::string input;
    bool copy;  // bob's second device's line is kept in a copy
  };
  const Case cases[] = {
      {"nothing changed there", {}, "", false},
      {"moved there", {{"new", "f3/"}, {"move", "f2/x.md", "f3"}}, "", false},
      {"edited there", {{"write", "f2/x.md", "--append"}}, "bob2's\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User bob = new_user();
    User carol = new_user();
    User dave = new_user();
    User bob2{bob.name, std::make_unique<CliSession>(server().base_url())};
    run_ok(bob2, {"account", "import"}, run_ok(bob, {"account", "export"}));
    run_ok(bob, {"new", "s/"});
    run_ok(bob, {"write", "f2/x.md"}, "bob's\n");
    const std::string s = id_at(bob, "/s/");
    const std::string x = id_at(bob, "/f2/x.md");
    run_ok(bob, {"share", "new", "s", carol.name});
    synced(bob);
    synced(bob2);
    run_ok(bob, {"move", "f2/x.md", "s"});
    synced(bob);
    synced(carol);
    run_ok(carol, {"share", "accept", s, "/"});
    run_ok(carol, {"move", "s/x.md", "/"});
    run_ok(carol, {"write", "x.md", "--append"}, "carol's\n");
    run_ok(carol, {"share", "new", "x.md", bob.name});
    run_ok(carol, {"share", "new", "x.md", dave.name, "--read-only"});
    synced(carol);
    for (auto step : c.away) run_ok(bob2, step, step.front() == "write" ? c.input : "");

    for (const User* u : {&bob2, &bob, &bob2, &bob, &carol, &dave}) synced(*u);
    EXPECT_EQ(run_ok(bob, {"list", "-r"}), run_ok(bob2, {"list", "-r"}));
    EXPECT_EQ(documents(bob), documents(bob2));
    EXPECT_EQ(run_ok(bob, {"share", "pending"}), run_ok(bob2, {"share", "pending"}));
    bool kept = false;
    for (const auto& [path, content] : documents(bob2))
      kept = kept || content == "bob's\nbob2's\n";
    EXPECT_EQ(kept, c.copy) << run_ok(bob2, {"list", "-r"});
    run_ok(bob2, {"share", "accept", x, "/"});
    run_ok(dave, {"share", "accept", x, "/"});
    synced(bob2);
    for (const User* u : {&bob2, &dave}) {
      const auto shown = documents(*u);
      ASSERT_TRUE(shown.contains("/x.md")) << run_ok(*u, {"list", "-r"});
      EXPECT_EQ(shown.at("/x.md"), "bob's\ncarol's\n");
    }
    for (const User* u : {&bob, &bob2, &carol, &dave}) {
      auto r = u->s->run({"sync"});
      ASSERT_EQ(r.status, 0) << describe(r);
      EXPECT_EQ(r.err.find("refused"), std::string::npos) << describe(r);
      EXPECT_EQ(r.err.find("held back"), std::string::npos) << describe(r);
    }
  }
}

// The same move, where carol's first device placed the share and pushed the link before bob's
// move, and her second device pulls that link together with the move it refuses: the link is on
// the server (it went while the share was alice's), so the second device keeps it as the first
// does, and does not drop it as one never pushed.
TEST_F(CliSyncUsers, AShareTopMovedIntoAWritersTreeKeepsTheLinkThatTheShareesOtherDevicePushed) {
  SharedTop t = alices_shared_top();
  auto& [alice, bob, carol, carol2, g, x] = t;
  synced(carol2);
  run_ok(carol, {"share", "accept", x, "/"});
  synced(carol);
  bob_moves_x_into_his_root(t);

  for (const User* u : {&carol2, &carol, &carol2, &carol}) synced(*u);
  EXPECT_EQ(run_ok(carol, {"list", "-r"}), run_ok(carol2, {"list", "-r"}));
  for (const User* u : {&carol, &carol2}) {
    const auto shown = documents(*u);
    ASSERT_TRUE(shown.contains("/x.md")) << run_ok(*u, {"list", "-r"});
    EXPECT_EQ(shown.at("/x.md"), "alice's\n");
  }
}

// The same move, where a body could turn the refusal: alice gives bob write on x.md itself
// after carol's devices synced, and bob moves it into his root and appends a line. carol's
// device asks the server for that body to see whether bob held the key; while it cannot have it,
// the refusal may end at the next pull, so carol's rename of the share she placed is held back,
// not undone. Once the body can be had, her two devices end alike.
TEST_F(CliSyncUsers, AShareTopMovedIntoAWritersTreeWhileItsBodyCannotBeHadHoldsTheShareesRename) {
  SharedTop t = alices_shared_top();
  auto& [alice, bob, carol, carol2, g, x] = t;
  run_ok(carol, {"share", "accept", x, "/"});
  synced(carol);
  synced(carol2);
  synced(bob);
  run_ok(bob, {"share", "accept", g, "/"});
  synced(bob);
  run_ok(alice, {"share", "new", "g/x.md", bob.name});
  synced(alice);
  synced(bob);
  run_ok(bob, {"move", "g/x.md", "/"});
  run_ok(bob, {"write", "x.md", "--append"}, "bob's\n");
  synced(bob);

  run_ok(carol, {"rename", "x.md", "y.md"});
  server().set_faults("/get-document error InternalError\n");
  auto r = carol.s->run({"sync"});
  server().set_faults("");
  EXPECT_NE(r.err.find("held back"), std::string::npos) << describe(r);
  const std::string listed = run_ok(carol, {"list", "-r"});
  EXPECT_NE(listed.find("y.md"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("x.md"), std::string::npos) << listed;

  // The body shows that bob held x.md's key, not that he could move it out of alice's folder:
  // the refusal stands at every pull from now on, and the rename is not made.
  for (const User* u : {&carol, &carol, &carol2, &carol, &carol2}) synced(*u);
  EXPECT_EQ(run_ok(carol, {"list", "-r"}), run_ok(carol2, {"list", "-r"}));
  const auto shown = documents(carol);
  EXPECT_EQ(shown, documents(carol2));
  ASSERT_TRUE(shown.contains("/x.md")) << run_ok(carol, {"list", "-r"});
  EXPECT_EQ(shown.at("/x.md"), "alice's\n");
}

// bob shares d.md with carol (write) and alice (read); bob lowers carol to read-only, and
// alice's second device syncs; bob gives carol write again, carol appends a line and syncs. The
// server no longer holds bob's record that gave write back (carol's record replaced it), and a
// reader cannot tell that grant, wrapped between bob and carol, from one carol wrote herself:
// the second device refuses carol's record ("its signer may not write it") until bob's device
// takes it and signs it again as the owner's. Both of alice's devices then show carol's line,
// whether they pulled carol's record before bob's device synced or only after.
TEST_F(CliSyncUsers, AWriteAfterAGrantLoweredAndGivenBackReachesAReaderThatSawItLowered) {
  for (const bool alice_first : {true, false}) {
    SCOPED_TRACE(alice_first ? "alice's devices pull carol's record first" : "bob's device first");
    User bob = new_user();
    User carol = new_user();
    User alice = new_user();
    auto key = alice.s->run({"account", "export"});
    ASSERT_EQ(key.status, 0) << describe(key);
    User alice2{alice.name, std::make_unique<CliSession>(server().base_url())};
    run_ok(alice2, {"account", "import"}, key.out + "\n");
    run_ok(bob, {"write", "d.md"}, "bob's\n");
    const std::string d = id_at(bob, "/d.md");
    run_ok(bob, {"share", "new", "d.md", carol.name});
    run_ok(bob, {"share", "new", "d.md", alice.name, "--read-only"});
    synced(bob);
    synced(carol);
    run_ok(carol, {"share", "accept", d, "/"});
    synced(alice);
    run_ok(alice, {"share", "accept", d, "/"});
    synced(alice);
    synced(alice2);

    run_ok(bob, {"share", "new", "d.md", carol.name, "--read-only"});
    synced(bob);
    synced(alice2);
    run_ok(bob, {"share", "new", "d.md", carol.name});
    synced(bob);
    synced(carol);
    run_ok(carol, {"write", "d.md", "--append"}, "carol's\n");
    synced(carol);
    if (alice_first) {
      synced(alice);
      synced(alice2);
    }
    synced(bob);
    for (int i = 0; i < 2; ++i) {
      synced(alice);
      synced(alice2);
    }
    EXPECT_EQ(run_ok(alice, {"cat", "/d.md"}), "bob's\ncarol's\n");
    EXPECT_EQ(run_ok(alice2, {"cat", "/d.md"}), "bob's\ncarol's\n");
    synced(carol);
    EXPECT_EQ(run_ok(carol, {"cat", "/d.md"}), "bob's\ncarol's\n");
  }
}

// alice lets carol write /team/ and bob write /team/sub/, which bob places in his root; carol
// deletes /team/sub/. bob's devices cannot see carol's authority (a grant on a folder above the
// share's top) and refuse her record, so they keep showing /sub/; the server holds it, and all
// below it, deleted. What bob changed below it meanwhile can never go there: his syncs go on, what
// he wrote is kept as a copy in a place he may write, and his two devices end alike.
TEST_F(CliSyncUsers, AChangeBelowAShareTopDeletedByAWriterAboveItKeepsWhatWasWrittenAndSyncs) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> steps;  // bob's, after carol's deletion
    std::string input;                            // for a step that writes
    std::size_t lines;  // documents of bob's that hold his line (mine.md is one)
  };
  const Case cases[] = {
      {"an edit", {{"write", "sub/doc.md"}}, "alice's\nbob's line\n", 2},
      {"a new document", {{"write", "sub/new.md"}}, "bob's line\n", 2},
      {"a new folder and a document in it",
       {{"new", "sub/n/"}, {"write", "sub/n/new.md"}},
       "bob's line\n",
       2},
      {"a document of his own moved in", {{"move", "mine.md", "sub"}}, "", 1},
      {"an edit and a rename",
       {{"write", "sub/doc.md"}, {"rename", "sub/doc.md", "d2.md"}},
       "alice's\nbob's line\n",
       2},
      {"a deletion", {{"delete", "--force", "sub/doc.md"}}, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User alice = new_user();
    User bob = new_user();
    User carol = new_user();
    User bob2{bob.name, std::make_unique<CliSession>(server().base_url())};
    run_ok(bob2, {"account", "import"}, run_ok(bob, {"account", "export"}));
    run_ok(alice, {"new", "team/sub/"});
    run_ok(alice, {"write", "team/sub/doc.md"}, "alice's\n");
    const std::string team = id_at(alice, "/team/");
    const std::string sub = id_at(alice, "/team/sub/");
    run_ok(alice, {"share", "new", "team", carol.name});
    run_ok(alice, {"share", "new", "team/sub", bob.name});
    synced(alice);
    synced(carol);
    run_ok(carol, {"share", "accept", team, "/"});
    synced(carol);
    synced(bob);
    run_ok(bob, {"share", "accept", sub, "/"});
    run_ok(bob, {"write", "mine.md"}, "bob's line\n");
    synced(bob);
    synced(bob2);

    run_ok(carol, {"delete", "--force", "team/sub"});
    synced(carol);
    for (const auto& step : c.steps) run_ok(bob, step, step.front() == "write" ? c.input : "");
    for (const User* u : {&bob, &bob, &bob2, &bob, &bob2}) synced(*u);
    EXPECT_EQ(run_ok(bob, {"list", "-r"}), run_ok(bob2, {"list", "-r"}));
    const auto shown = documents(bob);
    EXPECT_EQ(shown, documents(bob2));
    std::size_t lines = 0;
    for (const auto& [path, content] : shown)
      if (content.find("bob's line") != std::string::npos) ++lines;
    EXPECT_EQ(lines, c.lines) << run_ok(bob, {"list", "-r"});
    auto r = bob.s->run({"sync"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err.find("held back"), std::string::npos) << describe(r);
  }
}

// alice shares r.md, one line, with bob and carol, who may write it. bob, before his next sync,
// replaces the line and writes two below it; carol appends lines below it and alice then
// replaces it too. bob's sync merges: which of alice's lines is her version of the line cannot be
// told from the words, so all of hers stay, below his; every line anyone wrote is there, on every
// device.
TEST_F(CliSyncUsers, LinesWrittenBelowALineTwoUsersReplacedReachEveryone) {
  User alice = new_user();
  User bob = new_user();
  User carol = new_user();
  run_ok(alice, {"write", "r.md"}, "L79\n");
  const std::string r = id_at(alice, "/r.md");
  run_ok(alice, {"share", "new", "r.md", bob.name});
  run_ok(alice, {"share", "new", "r.md", carol.name});
  synced(alice);
  for (const User* u : {&bob, &carol}) {
    synced(*u);
    run_ok(*u, {"share", "accept", r, "/"});
    synced(*u);
  }

  run_ok(bob, {"write", "r.md"}, "L104\nL109\nL120\n");
  run_ok(carol, {"write", "r.md"}, "L79\nL80\nL89\n");
  synced(carol);
  synced(alice);
  run_ok(alice, {"write", "r.md"}, "L121\nL80\nL89\n");
  synced(alice);
  synced(bob);
  synced(alice);
  synced(carol);
  const std::string merged = "L104\nL109\nL120\nL121\nL80\nL89\n";
  EXPECT_EQ(run_ok(bob, {"cat", "r.md"}), merged);
  EXPECT_EQ(run_ok(alice, {"cat", "r.md"}), merged);
  EXPECT_EQ(run_ok(carol, {"cat", "r.md"}), merged);
}

// alice shares /F/ and r.md with carol, who may write both; carol places F at her root and r.md
// in /P/X/, and syncs. Before her next sync she moves r.md's link out of /P/X/ (into /P/, or a
// folder she makes in it), moves /P/X/ into F, and deletes /P/ with the link in it. Her tree
// holds no link below F, but one push cannot both move the link and delete it, and deleted
// where the server has it (inside X, now below F) the link breaks the rule on links below a
// share: her sync moves it out and leaves the deletion of /P/ for her next one. Every sync works
// and she sees /P/ gone at once.
TEST_F(CliSyncUsers, ALinkMovedOutOfAFolderMovedIntoAShareAndThenDeletedDoesNotStopSyncs) {
  struct Case {
    const char* history;
    std::vector<std::vector<std::string>> link_moves;
  };
  const std::vector<Case> cases = {
      {"moved into the deleted folder", {{"move", "/P/X/r.md", "/P/"}}},
      {"moved into a folder made in the deleted one",
       {{"new", "/P/Q/"}, {"move", "/P/X/r.md", "/P/Q/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.history);
    User alice = new_user();
    User carol = new_user();
    run_ok(alice, {"new", "F/"});
    const std::string f = id_at(alice, "/F/");
    run_ok(alice, {"write", "r.md"}, "alice's\n");
    const std::string r = id_at(alice, "/r.md");
    run_ok(alice, {"share", "new", "F", carol.name});
    run_ok(alice, {"share", "new", "r.md", carol.name});
    synced(alice);
    synced(carol);
    run_ok(carol, {"share", "accept", f, "/"});
    run_ok(carol, {"new", "P/X/"});
    run_ok(carol, {"share", "accept", r, "/P/X/"});
    synced(carol);

    for (const auto& args : c.link_moves) run_ok(carol, args);
    run_ok(carol, {"move", "/P/X/", "/F/"});
    run_ok(carol, {"delete", "--force", "/P/"});
    synced(carol);
    EXPECT_EQ(run_ok(carol, {"list", "-r"}), "/F/  \n/F/X/\n");
    synced(carol);
    EXPECT_EQ(run_ok(carol, {"list", "-r"}), "/F/  \n/F/X/\n");
    synced(alice);
    EXPECT_EQ(run_ok(alice, {"list", "-r"}), "/F/  \n/F/X/\n/r.md\n");
    EXPECT_EQ(run_ok(alice, {"cat", "r.md"}), "alice's\n");
    // The server holds /P/ deleted too: a device of carol's that was never away shows it gone.
    auto key = carol.s->run({"account", "export"});
    ASSERT_EQ(key.status, 0) << describe(key);
    User fresh{carol.name, std::make_unique<CliSession>(carol.s->api_url())};
    auto imported = fresh.s->run({"account", "import"}, {.input = key.out});
    ASSERT_EQ(imported.status, 0) << describe(imported);
    synced(fresh);
    EXPECT_EQ(run_ok(fresh, {"list", "-r"}), "/F/  \n/F/X/\n");
  }
}

// bob owns /F/, which alice may write, with x.md and G/y.md in it, both shared with carol to
// read. alice appends to both; bob, who has not synced since, deletes /F/G/ and syncs. carol
// cannot see alice's grant (it lies on /F/) and refuses her records until bob's device signs
// them again as the owner's, which it does after its push, which deleted y.md's folder: the
// server refuses the signature over y.md. The one over x.md must go all the same, or carol
// shows bob's x.md for good.
TEST_F(CliSyncUsers, TheOwnersSignatureOverOneChangeGoesWhenTheServerRefusesAnother) {
  User bob = new_user();
  User alice = new_user();
  User carol = new_user();
  run_ok(bob, {"new", "F/G/"});
  run_ok(bob, {"write", "F/x.md"}, "bob's\n");
  run_ok(bob, {"write", "F/G/y.md"}, "bob's\n");
  const std::string f = id_at(bob, "/F/");
  const std::string x = id_at(bob, "/F/x.md");
  const std::string y = id_at(bob, "/F/G/y.md");
  run_ok(bob, {"share", "new", "F", alice.name});
  run_ok(bob, {"share", "new", "F/x.md", carol.name, "--read-only"});
  run_ok(bob, {"share", "new", "F/G/y.md", carol.name, "--read-only"});
  synced(bob);
  synced(alice);
  run_ok(alice, {"share", "accept", f, "/"});
  synced(alice);
  synced(carol);
  run_ok(carol, {"share", "accept", x, "/"});
  run_ok(carol, {"share", "accept", y, "/"});
  synced(carol);

  run_ok(alice, {"write", "F/x.md", "--append"}, "alice's\n");
  run_ok(alice, {"write", "F/G/y.md", "--append"}, "alice's\n");
  synced(alice);
  run_ok(bob, {"delete", "--force", "F/G/"});
  synced(bob);
  synced(bob);
  synced(carol);
  synced(carol);
  EXPECT_EQ(run_ok(carol, {"cat", "/x.md"}), "bob's\nalice's\n");
  EXPECT_EQ(run_ok(bob, {"cat", "/F/x.md"}), "bob's\nalice's\n");
}

// bob lets alice write /g2/, holding /g2/f3/y.md, and she places it in her root. While her
// device is away he gives her /g2/f3/ itself (to write, or to read) and withdraws /g2/: the server
// lists f3 for her still, as the top of a share whose folder she no longer sees. Away, she makes
// a document in f3 or moves her own n3.md into it and edits it, and then deletes f3. Her device
// once dropped /g2/ and left f3, deleted here, below nothing it held, and every sync failed
// reading the keys of what lay in it. Her syncs work, f3 stays as bob has it, a share waiting for
// her (she cannot delete what she no longer sees the folder of), her edit of n3.md is kept, and
// her other device ends as this one does.
TEST_F(CliSyncUsers, ChangesMadeAwayInAFolderWhoseFolderLeftTheViewBeforeItsDeletionDoNotStopSyncs) {
  struct Step {
    std::vector<std::string> args;
    std::string input = "";
  };
  struct Case {
    const char* history;
    bool read_only;
    std::vector<Step> away;
  };
  const Step make_n5{{"write", "/g2/f3/n5.md"}, "alice's n5\n"};
  const Step move_n3{{"move", "/n3.md", "/g2/f3/"}};
  const Step edit_n3{{"write", "/g2/f3/n3.md"}, "alice's n3\nalice's edit\n"};
  const Step delete_f3{{"delete", "--force", "/g2/f3/"}};
  const std::vector<Case> cases = {
      {"a new document, read-only", true, {make_n5, delete_f3}},
      {"a new document, to write", false, {make_n5, delete_f3}},
      {"her document moved in, read-only", true, {move_n3, delete_f3}},
      {"her document moved in and edited, read-only", true, {move_n3, edit_n3, delete_f3}},
      {"her document moved in and edited, to write", false, {move_n3, edit_n3, delete_f3}},
      {"both, read-only", true, {move_n3, edit_n3, make_n5, delete_f3}},
      {"both, to write", false, {move_n3, edit_n3, make_n5, delete_f3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.history);
    User alice = new_user();
    User bob = new_user();
    User alice2{alice.name, std::make_unique<CliSession>(server().base_url())};
    run_ok(alice2, {"account", "import"}, run_ok(alice, {"account", "export"}));
    run_ok(bob, {"new", "g2/f3/"});
    run_ok(bob, {"write", "g2/f3/y.md"}, "bob's\n");
    const std::string g2 = id_at(bob, "/g2/");
    run_ok(bob, {"share", "new", "g2", alice.name});
    synced(bob);
    synced(alice);
    run_ok(alice, {"share", "accept", g2, "/"});
    run_ok(alice, {"write", "n3.md"}, "alice's n3\n");
    synced(alice);
    synced(alice2);

    std::vector<std::string> share{"share", "new", "g2/f3", alice.name};
    if (c.read_only) share.push_back("--read-only");
    run_ok(bob, share);
    run_ok(bob, {"share", "remove", "g2", alice.name});
    synced(bob);
    for (const Step& step : c.away) run_ok(alice, step.args, step.input);

    for (int i = 0; i < 3; ++i) synced(alice);
    for (const User* u : {&bob, &alice2, &alice, &alice2}) synced(*u);
    const auto bobs = documents(bob);
    EXPECT_EQ(bobs.count("/g2/f3/y.md") ? bobs.at("/g2/f3/y.md") : "(gone)", "bob's\n");
    const auto alices = documents(alice);
    EXPECT_EQ(run_ok(alice2, {"list", "-r"}), run_ok(alice, {"list", "-r"}));
    EXPECT_EQ(documents(alice2), alices);
    EXPECT_NE(run_ok(alice, {"share", "pending"}).find("f3"), std::string::npos);
    // Where her own n3.md went into a folder she may write, it is there, in the share she may
    // place in her tree; else it stayed where the server had it.
    bool edited = false;
    for (const Step& step : c.away) edited = edited || step.args == edit_n3.args;
    const std::string n3 = edited ? edit_n3.input : "alice's n3\n";
    bool kept = false;
    for (const auto& [path, text] : alices) kept = kept || text == n3;
    for (const auto& [path, text] : bobs)
      kept = kept || (!c.read_only && path.starts_with("/g2/f3/") && text == n3);
    EXPECT_TRUE(kept) << run_ok(alice, {"list", "-r"}) << run_ok(bob, {"list", "-r"});
    auto r = alice.s->run({"sync"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err.find("held back"), std::string::npos) << describe(r);
  }
}

// bob shares n5.md with alice to write, she re-shares it with carol, who edits it. bob's second
// device, away since before n5.md, cannot prove carol's grant (alice gave it) and refuses her
// record, so it never learns of bob's n5.md; meanwhile it writes an n5.md of its own at the same
// place, which the server holds taken. That file waits on the device, and every sync works; once
// bob's first device signs carol's edit again, the second takes it and keeps its own file beside
// it under another name.
TEST_F(CliSyncUsers, AFileNamedLikeARefusedRecordOfAFileNeverSeenWaitsAndSyncsGoOn) {
  User alice = new_user();
  User bob = new_user();
  User carol = new_user();
  User bob2{bob.name, std::make_unique<CliSession>(server().base_url())};
  run_ok(bob2, {"account", "import"}, run_ok(bob, {"account", "export"}));
  synced(bob2);
  run_ok(bob, {"write", "n5.md"}, "bob's\n");
  const std::string n5 = id_at(bob, "/n5.md");
  run_ok(bob, {"share", "new", "n5.md", alice.name});
  synced(bob);
  synced(alice);
  run_ok(alice, {"share", "accept", n5, "/"});
  run_ok(alice, {"share", "new", "n5.md", carol.name});
  synced(alice);
  synced(carol);
  run_ok(carol, {"share", "accept", n5, "/"});
  run_ok(carol, {"write", "n5.md", "--append"}, "carol's\n");
  synced(carol);

  run_ok(bob2, {"write", "n5.md"}, "bob2's\n");
  for (int i = 0; i < 2; ++i) {
    auto r = bob2.s->run({"sync"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find("held back"), std::string::npos) << describe(r);
  }
  EXPECT_EQ(run_ok(bob2, {"cat", "n5.md"}), "bob2's\n");

  synced(bob);
  synced(bob2);
  synced(bob);
  const std::map<std::string, std::string> both{{"/n5.md", "bob's\ncarol's\n"},
                                                {"/n5 2.md", "bob2's\n"}};
  for (const User* u : {&bob, &bob2}) EXPECT_EQ(documents(*u), both) << run_ok(*u, {"list", "-r"});
  auto r = bob2.s->run({"sync"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err.find("held back"), std::string::npos) << describe(r);
}

}  // namespace
}  // namespace cli_sync_users_test
