// `write` and `edit` through the built program where they used to go wrong: a base file that
// cannot be read, a folder as the target of a write, a large pipe written in one go, an editor
// whose exit status the program could not collect, and a document the account may only read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
