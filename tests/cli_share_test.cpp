// Sharing between two accounts, each with a data directory of its own, through the built
// program against the local server: share new and remove, the pending shares of the other
// user, accepting one into a folder and turning one down, reading and writing through the
// link, the completion of user names and pending-share ids, and every refusal of the commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "support/cli_fixture.h"

namespace cli_share_test {
namespace {

using test_support::CliOptions;
using test_support::CliResult;
using test_support::CliSession;
using test_support::describe;
using test_support::id_at;

std::string upper_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

using User = test_support::CliUser;

class CliShareTest : public test_support::CliTest {
 protected:
  static void ok(const User& u, const std::vector<std::string>& args, const std::string& out,
                 CliOptions o = {}) {
    expect_ok(*u.s, args, out, std::move(o));
  }
  static void refused(const User& u, const std::vector<std::string>& args, const std::string& err,
                      CliOptions o = {}) {
    expect_refused(*u.s, args, err, std::move(o));
  }
  static void synced(const User& u) {
    auto r = u.s->run({"sync"});
    ASSERT_EQ(r.status, 0) << describe(r);
  }
  // The candidates the shell would offer for the last word, in the program's order.
  static std::vector<std::string> complete(const User& u, std::vector<std::string> words) {
    std::vector<std::string> args{"complete", "zsh", std::to_string(words.size()), "kestrelle"};
    args.insert(args.end(), words.begin(), words.end());
    auto r = u.s->run(args);
    EXPECT_EQ(r.status, 0) << describe(r);
    return lines_of(r.out);
  }
  static std::string shared_text(const std::string& id) {
    return "done!\nfile '" + id + "' will be shared next time you sync.\n";
  }
};

TEST_F(CliShareTest, TwoUsersShareAcceptRejectWriteAndWithdraw) {
  User a = new_user(), b = new_user();
  ok(a, {"new", "team/plan.md"}, "");
  ok(a, {"new", "notes/read.md"}, "");
  ok(a, {"new", "extra/"}, "");
  ok(a, {"write", "team/plan.md"}, "", {.input = "from a\n"});
  ok(a, {"write", "notes/read.md"}, "", {.input = "read me\n"});
  const std::string team = id_at(*a.s, "team"), notes = id_at(*a.s, "notes"),
                    extra = id_at(*a.s, "extra");

  // Writable by default; the name is folded as at registration; the path prints as its id.
  ok(a, {"share", "new", "team", b.name}, shared_text(team));
  ok(a, {"share", "new", "/notes/", upper_ascii(b.name), "--read-only"}, shared_text(notes));
  ok(a, {"share", "new", extra, b.name, "--read-only"}, shared_text(extra));
  // The account's own name is known too.
  auto names = complete(a, {"share", "new", "team", ""});
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set{a.name, b.name}));
  EXPECT_EQ(complete(a, {"share", "remove", "team", b.name}), std::vector{b.name});
  EXPECT_TRUE(complete(a, {"share", "new", "team", "x"}).empty());

  // Nothing reaches b before a syncs.
  synced(b);
  ok(b, {"share", "pending"}, "no pending shares.\n");
  synced(a);
  synced(b);

  // Three rows from one sender: their order among themselves is the core's.
  auto listed = b.s->run({"share", "pending"});
  ASSERT_EQ(listed.status, 0) << describe(listed);
  // The names are longer than the header word "from": the column is the name's width.
  ASSERT_GE(a.name.size(), 4u);
  const std::string pad(a.name.size() - 4, ' ');
  const std::string& from = a.name;
  auto lines = lines_of(listed.out);
  ASSERT_EQ(lines.size(), 6u) << listed.out;
  EXPECT_EQ(lines[0], " id                                   | mode  | from" + pad + " | file");
  EXPECT_EQ(lines[1], "-" + std::string(36, '-') + "-+-------+-" + std::string(a.name.size(), '-') +
                          "-+-------");
  EXPECT_EQ(lines[5], "");
  const std::set<std::string> rows(lines.begin() + 2, lines.begin() + 5);
  EXPECT_EQ(rows, (std::set<std::string>{" " + team + " | write | " + from + " | team",
                                         " " + notes + " | read  | " + from + " | notes",
                                         " " + extra + " | read  | " + from + " | extra"}));
  auto ids = complete(b, {"share", "accept", ""});
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set{team, notes, extra}));
  EXPECT_EQ(complete(b, {"share", "delete", team.substr(0, 8)}), std::vector{team});
  // Completion of ids is case-sensitive; a prefix of digits alone reads the same either way.
  if (const std::string upper = upper_ascii(team.substr(0, 8)); upper != team.substr(0, 8)) {
    EXPECT_TRUE(complete(b, {"share", "delete", upper}).empty());
  }
  names = complete(b, {"share", "new", "x", ""});
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set{a.name, b.name}));

  // b places two of them and turns the third down; each is then no longer pending.
  ok(b, {"new", "from-a/"}, "");
  ok(b, {"share", "accept", team, "from-a"}, "");
  ok(b, {"share", "accept", notes, "/"}, "");
  ok(b, {"share", "delete", extra}, "");
  ok(b, {"share", "pending"}, "no pending shares.\n");
  refused(b, {"share", "delete", extra}, "Could not find " + extra + " in pending shares\n");
  refused(b, {"share", "accept", team, "/"}, "Could not find " + team + " in pending shares\n");

  // Through the links: reading both, writing only where the share is writable.
  ok(b, {"cat", "from-a/team/plan.md"}, "from a\n");
  ok(b, {"cat", "notes/read.md"}, "read me\n");
  ok(b, {"write", "from-a/team/plan.md"}, "", {.input = "from b\n"});
  ok(b, {"new", "from-a/team/by-b.md"}, "");
  refused(b, {"write", "notes/read.md"}, "You don't have the permission to do that\n",
          {.input = "from b\n"});
  refused(b, {"new", "notes/by-b.md"}, "You don't have the permission to do that\n");
  synced(b);
  synced(a);
  ok(a, {"cat", "team/plan.md"}, "from b\n");
  ok(a, {"cat", "team/by-b.md"}, "");
  ok(a, {"cat", "notes/read.md"}, "read me\n");

  // a withdraws the writable share (the name as typed, in capitals); b's next sync drops it.
  ok(a, {"share", "remove", "team", upper_ascii(b.name)},
     "done!\nfile '" + team + "' will stop being shared with '" + upper_ascii(b.name) +
         "' next time you sync.\n");
  refused(a, {"share", "remove", "team", b.name}, "That share does not exist\n");
  synced(a);
  synced(b);
  ok(b, {"list", "-r"}, "/from-a/      \n/notes/       \n/notes/read.md\n");
  refused(b, {"cat", "from-a/team/plan.md"}, "That file does not exist\n");
  ok(b, {"cat", "notes/read.md"}, "read me\n");
  ok(b, {"share", "pending"}, "no pending shares.\n");
  synced(b);  // the link left behind does not stop later syncs
  synced(a);
  ok(a, {"cat", "team/plan.md"}, "from b\n");
}

// Bob moves a note of his into the folder Alice shares with him, and later back out: each move
// syncs, Alice and Bob's second device take it, and in Alice's folder the note is Alice's.
TEST_F(CliShareTest, AMoveIntoASharedFolderAndBackSyncsOnEveryDevice) {
  User a = new_user(), b = new_user();
  ok(a, {"new", "shared/"}, "");
  const std::string shared = id_at(*a.s, "shared");
  ok(a, {"share", "new", "shared", b.name}, shared_text(shared));
  synced(a);
  synced(b);
  ok(b, {"share", "accept", shared, "/"}, "");
  ok(b, {"write", "mine.md"}, "", {.input = "bob's note\n"});
  synced(b);
  auto key = b.s->run({"account", "export"});
  ASSERT_EQ(key.status, 0) << describe(key);
  User b2{b.name, std::make_unique<CliSession>(server().base_url())};
  auto imported = b2.s->run({"account", "import"}, {.input = key.out + "\n"});
  ASSERT_EQ(imported.status, 0) << describe(imported);
  synced(b2);

  ok(b, {"move", "/mine.md", "/shared/"}, "");
  for (int i = 0; i < 2; ++i) {
    auto r = b.s->run({"sync"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err.find("rror"), std::string::npos) << describe(r);
  }
  synced(a);
  ok(a, {"cat", "shared/mine.md"}, "bob's note\n");
  EXPECT_EQ(test_support::SessionCore(*a.s).file("shared/mine.md").owner, a.name);
  synced(b2);
  ok(b2, {"cat", "shared/mine.md"}, "bob's note\n");
  EXPECT_EQ(test_support::SessionCore(*b2.s).file("shared/mine.md").owner, a.name);

  ok(b, {"move", "/shared/mine.md", "/"}, "");
  synced(b);
  synced(a);
  refused(a, {"cat", "shared/mine.md"}, "That file does not exist\n");
  synced(b2);
  ok(b2, {"cat", "mine.md"}, "bob's note\n");
  EXPECT_EQ(test_support::SessionCore(*b2.s).file("mine.md").owner, b.name);
}

TEST_F(CliShareTest, EveryRefusalOfShareNewAndRemove) {
  User a = new_user(), b = new_user();
  ok(a, {"new", "doc.md"}, "");
  ok(a, {"new", "folder/"}, "");
  const std::string doc = id_at(*a.s, "doc.md");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> before = {
      {{"share", "new", "nowhere.md", b.name}, "That file does not exist\n"},
      {{"share", "new", "abcdef12", b.name}, "no file found with id prefix 'abcdef12'\n"},
      {{"share", "new", "doc.md", "nobodyhere"}, "You need an account to do that\n"},
      {{"share", "new", "doc.md", "not a name!"}, "Unexpected error: Endpoint(InvalidUsername)\n"},
      {{"share", "new", "/", b.name}, "You cannot modify your root\n"},
      {{"share", "new", "doc.md", a.name}, "you cannot share a file with its owner or yourself\n"},
      {{"share", "remove", "doc.md", b.name}, "That share does not exist\n"},
      {{"share", "remove", "nowhere.md", b.name}, "That file does not exist\n"},
  };
  for (const auto& c : before) refused(a, c.args, c.err);
  // A share that was refused recorded no one: b's name is not offered, and removing finds no
  // share by that name.
  EXPECT_EQ(complete(a, {"share", "new", "doc.md", ""}), std::vector{a.name});

  ok(a, {"share", "new", "doc.md", b.name, "--read-only"}, shared_text(doc));
  refused(a, {"share", "new", "doc.md", b.name, "--read-only"}, "That share already exists\n");
  // The other mode replaces the share; the same again is refused.
  ok(a, {"share", "new", "doc.md", b.name}, shared_text(doc));
  refused(a, {"share", "new", "doc.md", upper_ascii(b.name)}, "That share already exists\n");
  // Only A-Z fold: another letter in another case is another name.
  refused(a, {"share", "remove", "doc.md", b.name + "\xC3\x89"}, "That share does not exist\n");
  refused(a, {"share", "remove", "doc.md", "<unknown>"}, "That share does not exist\n");

  // The server's own refusals of the key look-up.
  server().set_faults("/get-public-key error ClientUpdateRequired times 1\n");
  refused(a, {"share", "new", "folder", b.name}, "You must update your Kestrelle to do that\n");
  server().stop();
  refused(a, {"share", "new", "folder", b.name}, "Could not reach server\n");
  server().restart();
  ok(a, {"share", "new", "folder", b.name}, shared_text(id_at(*a.s, "folder")));

  // Removing needs no server.
  server().stop();
  ok(a, {"share", "remove", "doc.md", b.name},
     "done!\nfile '" + doc + "' will stop being shared with '" + b.name + "' next time you sync.\n");
  server().restart();
  // After a removal the share can be given again.
  ok(a, {"share", "new", "doc.md", b.name}, shared_text(doc));
}

TEST_F(CliShareTest, PendingShareRefusalsAndGates) {
  User a = new_user(), b = new_user();
  ok(a, {"new", "shared/inside.md"}, "");
  ok(a, {"new", "plain/"}, "");
  const std::string shared = id_at(*a.s, "shared");
  ok(a, {"share", "new", "shared", b.name}, shared_text(shared));
  synced(a);
  ok(b, {"new", "shared/"}, "");  // the share's name is taken in b's root
  ok(b, {"new", "doc.md"}, "");
  synced(b);

  const std::string stranger = "5d2ab3a1-7c4e-4e6f-9b0a-0123456789ab";
  refused(b, {"share", "accept", stranger, "/"},
          "Could not find " + stranger + " in pending shares\n");
  refused(b, {"share", "delete", stranger}, "Could not find " + stranger + " in pending shares\n");
  refused(b, {"share", "accept", shared, "nowhere"}, "That file does not exist\n");
  // A refusal of the link itself is its diagnostic form; nothing is made.
  for (const std::string& folder : {std::string("/"), std::string("doc.md")}) {
    auto r = b.s->run({"share", "accept", shared, folder});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find("That"), std::string::npos) << "not the user sentence: " << r.err;
  }
  auto still = b.s->run({"share", "pending"});
  EXPECT_NE(still.out.find(shared), std::string::npos) << describe(still);

  // With write access b may share a file inside the share with a third user.
  ok(b, {"share", "accept", shared, "shared"}, "");
  User c = new_user();
  ok(b, {"share", "new", "shared/shared/inside.md", c.name}, shared_text(id_at(*a.s, "shared/inside.md")));

  // Without an account every share command stops at the gate.
  CliSession none(server().base_url());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"share", "new", "x", "y"},
        std::vector<std::string>{"share", "remove", "x", "y"},
        std::vector<std::string>{"share", "pending"},
        std::vector<std::string>{"share", "accept", stranger, "/"},
        std::vector<std::string>{"share", "delete", stranger}}) {
    auto r = none.run(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "no account found, run kestrelle account import\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace cli_share_test
