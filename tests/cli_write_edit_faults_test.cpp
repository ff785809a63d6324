// `write` and `edit` through the built program where they used to go wrong: a base file that
// cannot be read, a folder as the target of a write, a large pipe written in one go, a write
// killed before it stored anything, an editor whose exit status the program could not collect,
// and a document the account may only read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/child_process.h"
#include "support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::CliOptions;
using test_support::CliResult;
using test_support::CliSession;
using test_support::describe;
using test_support::empty_welcome_username;

// A folder of the test's own, removed at the end.
struct Scratch {
  fs::path dir;
  Scratch() {
    char t[] = "/tmp/ks-write-faults-XXXXXX";
    if (::mkdtemp(t) == nullptr) throw std::runtime_error("mkdtemp");
    dir = t;
  }
  ~Scratch() { fs::remove_all(dir); }
  fs::path file(const std::string& name, const std::string& content) const {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  }
};

class CliWriteEditFaultsTest : public test_support::CliTest {
 protected:
  static std::string cat(const CliSession& s, const std::string& path) {
    auto r = s.run({"cat", path});
    EXPECT_EQ(r.status, 0) << describe(r);
    return r.out;
  }
};

TEST_F(CliWriteEditFaultsTest, ABaseThatCannotBeReadIsRefusedAndNothingIsWritten) {
  auto s = signed_in();
  ok(*s, {"write", "plan.md"}, {.input = "one two three\n"});
  Scratch scratch;
  struct Case {
    std::string base;
    std::string why;
  };
  // A folder and a file whose read fails (the process's own memory at address 0) used to end
  // the program with an uncaught exception and status 101.
  const Case cases[] = {{scratch.dir.string(), "Is a directory"},
                        {"/proc/self/mem", "Input/output error"},
                        {(scratch.dir / "missing.md").string(), "No such file or directory"}};
  for (const auto& c : cases) {
    auto r = s->run({"write", "plan.md", "--base=" + c.base}, {.input = "one 2 three\n"});
    EXPECT_EQ(r.status, 1) << c.base << describe(r);
    EXPECT_EQ(r.err, "couldn't read " + c.base + ": " + c.why + "\n") << c.base;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cat(*s, "plan.md"), "one two three\n") << c.base;
  }
  // A readable base still merges.
  const auto base = scratch.file("read.md", "one two three\n");
  auto r = s->run({"write", "plan.md", "--base=" + base.string()}, {.input = "one 2 three\n"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(cat(*s, "plan.md"), "one 2 three\n");
}

TEST_F(CliWriteEditFaultsTest, AFolderIsNeverWrittenEvenWithEmptyInput) {
  auto s = signed_in();
  ok(*s, {"new", "box/"});
  for (const std::string target : {"box", "/box/", "fresh/"}) {
    for (const std::string input : {"", "x"}) {
      auto r = s->run({"write", target}, {.input = input});
      EXPECT_EQ(r.status, 1) << target << " input '" << input << "'" << describe(r);
      EXPECT_EQ(r.err, "That file is not a document\n") << target;
    }
  }
  // A document's empty write still succeeds.
  ok(*s, {"write", "empty.md"});
  EXPECT_EQ(cat(*s, "empty.md"), "");
}

// Megabytes arriving at once are stored in one write, not one per 64 KiB, and the document
// store keeps only the body the metadata names.
TEST_F(CliWriteEditFaultsTest, APipeIsStoredOnceAndReplacedBodiesGo) {
  auto s = signed_in();
  std::string big;
  for (int i = 0; big.size() < (4u << 20); ++i)
    big += "line " + std::to_string(i) + " of the log\n";
  ok(*s, {"write", "big.txt"}, {.input = big});
  EXPECT_EQ(cat(*s, "big.txt"), big);
  ok(*s, {"write", "big.txt", "--append"}, {.input = "one more\n"});
  EXPECT_EQ(cat(*s, "big.txt"), big + "one more\n");
  std::size_t bodies = 0;
  for (const auto& e : fs::directory_iterator(s->data_dir() / "documents"))
    if (e.path().filename().string().find("pending") == std::string::npos) ++bodies;
  EXPECT_EQ(bodies, 1u);
}

// Whether a thread of `pid` is in read() on its standard input (/proc/<pid>/task/*/syscall
// starts with the call's number, 0, and its first argument, the descriptor).
bool reading_standard_input(pid_t pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "syscall");
    std::string line;
    if (std::getline(in, line) && line.starts_with("0 0x0 ")) return true;
  }
  return false;
}

// Killed before it stored anything, `write` leaves nothing behind: no empty document, and not
// the folders on its way, which nobody asked for without the document. Killed after a store,
// the document holds what was stored; without the kill, empty input still makes the empty
// document. A path that cannot be made is refused at once, before any input is waited for.
TEST_F(CliWriteEditFaultsTest, AWriteKilledBeforeItsFirstStoreLeavesNothing) {
  auto s = signed_in();
  // `write target` with a standard input that stays open until the test closes it.
  const auto start_write = [&](const std::string& target) {
    auto child =
        os::spawn({.argv = {KESTRELLE_BIN, "write", target},
                   .env = std::vector<std::string>{"KESTRELLE_PATH=" + s->data_dir().string(),
                                                   "API_URL=" + s->api_url(), "PATH=/usr/bin:/bin"},
                   .stdout_mode = os::ChildOutput::Null,
                   .stderr_mode = os::ChildOutput::Null});
    EXPECT_TRUE(child) << target;
    return child ? *child : os::Child{};
  };
  struct Case {
    std::string target;
    std::string input;                // sent, then the program is killed once it has stored it
    std::vector<std::string> absent;  // afterwards
  };
  const std::vector<Case> cases = {
      {"/killed.md", "", {"/killed.md"}},
      {"/on/the/way/killed.md", "", {"/on/"}},
      {"/stored/kept.md", "abc", {}},
  };
  for (const auto& c : cases) {
    const os::Child child = start_write(c.target);
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(::write(child.in, c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    // Waits for the moment to kill it: reading input that has not come, before any store, or
    // once what was sent is stored.
    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ready = c.input.empty() ? reading_standard_input(child.pid)
                              : s->run({"cat", c.target}).out == c.input;
    }
    EXPECT_TRUE(ready) << c.target;
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.in);
    EXPECT_TRUE(WIFSIGNALED(status)) << c.target;
    for (const auto& path : c.absent)
      expect_refused(*s, {"list", path}, "That file does not exist\n");
    if (!c.input.empty()) {
      EXPECT_EQ(cat(*s, c.target), c.input);
    }
  }
  ok(*s, {"write", "/on/empty.md"});
  EXPECT_EQ(cat(*s, "/on/empty.md"), "");

  const os::Child refused = start_write("/on/empty.md/under.md");
  ASSERT_GT(refused.pid, 0);
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 3000 && !exited && !reading_standard_input(refused.pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    exited = ::waitpid(refused.pid, &status, WNOHANG) == refused.pid;
  }
  if (!exited) {
    ADD_FAILURE() << "waits for input it cannot store";
    ::kill(refused.pid, SIGKILL);
    ::waitpid(refused.pid, &status, 0);
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  }
  ::close(refused.in);
}

// An editor script that exits with `status` after changing the file.
fs::path failing_editor(const Scratch& scratch, int status) {
  const auto p = scratch.file(
      "editor.sh", "#!/bin/sh\nprintf 'edited\\n' > \"$1\"\nexit " + std::to_string(status) + "\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Started with SIGCHLD ignored (as some shells and services leave it), the program used to find
// no exit status for the editor and count a failed editor as a success.
TEST_F(CliWriteEditFaultsTest, TheEditorsStatusCountsWhenSigchldWasIgnored) {
  auto s = signed_in();
  ok(*s, {"write", "plan.md"}, {.input = "plan\n"});
  Scratch scratch;
  fs::create_directory(scratch.dir / "tmp");
  CliOptions o;
  o.env = {{"KESTRELLE_PATH", s->data_dir().string()},
           {"API_URL", s->api_url()},
           {"KESTRELLE_EDITOR", failing_editor(scratch, 3).string()},
           {"TMPDIR", (scratch.dir / "tmp").string()}};
  auto r =
      test_support::run_program({"/usr/bin/perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die",
                                 KESTRELLE_BIN, "edit", "plan.md"},
                                o);
  EXPECT_NE(r.status, 0) << describe(r);
  EXPECT_EQ(r.out.find("Document encrypted and saved"), std::string::npos) << describe(r);
  EXPECT_NE(r.err.find("Your editor indicated a problem"), std::string::npos) << describe(r);
}

TEST_F(CliWriteEditFaultsTest, EditOfADocumentSharedReadOnlyIsRefusedBeforeTheEditorStarts) {
  const std::string name = empty_welcome_username();
  auto a = signed_in(), b = signed_in(name);
  ok(*a, {"write", "notes/read.md"}, {.input = "read me\n"});
  ok(*a, {"write", "team/plan.md"}, {.input = "plan\n"});
  ok(*a, {"share", "new", "notes", name, "--read-only"});
  ok(*a, {"share", "new", "team", name});
  ok(*a, {"sync"});
  ok(*b, {"sync"});
  auto pending = b->run({"share", "pending"});
  ASSERT_EQ(pending.status, 0) << describe(pending);
  for (const std::string folder : {"notes", "team"}) {
    const auto at = pending.out.find(" | " + folder + "\n");
    ASSERT_NE(at, std::string::npos) << pending.out;
    const auto line = pending.out.rfind('\n', at) + 1;
    ok(*b, {"share", "accept", pending.out.substr(line + 1, 36), "/"});
  }

  Scratch scratch;
  const auto report = scratch.dir / "started";
  const auto editor = scratch.file(
      "editor.sh", "#!/bin/sh\ntouch '" + report.string() + "'\nprintf 'changed\\n' > \"$1\"\n");
  fs::permissions(editor, fs::perms::owner_all);
  fs::create_directory(scratch.dir / "tmp");
  const CliOptions o{
      .env = {{"KESTRELLE_EDITOR", editor.string()}, {"TMPDIR", (scratch.dir / "tmp").string()}}};
  auto r = b->run({"edit", "notes/read.md"}, o);
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.err, "You don't have the permission to do that\n");
  EXPECT_FALSE(fs::exists(report));
  EXPECT_TRUE(fs::is_empty(scratch.dir / "tmp"));
  EXPECT_EQ(cat(*b, "notes/read.md"), "read me\n");
  // Where the share is writable, editing goes on as before.
  r = b->run({"edit", "team/plan.md"}, o);
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(fs::exists(report));
  EXPECT_EQ(cat(*b, "team/plan.md"), "changed\n");
}

}  // namespace
