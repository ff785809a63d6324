// The file commands of kestrelle on a fresh account against the local server: the gates, new,
// list, move, rename, duplicate, delete with its question, cat, targets given as ids, id
// prefixes and paths, and completion from the tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "support/cli_fixture.h"

namespace {

using test_support::CliOptions;
using test_support::CliResult;
using test_support::CliSession;
using test_support::describe;

const std::string kNoAccount = "no account found, run kestrelle account import\n";
const std::string kNoRoot = "no root found, have you synced yet?\n";

using test_support::SessionCore;

class CliFilesTest : public test_support::CliTest {};

const std::vector<std::vector<std::string>> kGatedCommands = {
    {"list"},
    {"new", "a.md"},
    {"cat", "a.md"},
    {"delete", "a.md"},
    {"rename", "a", "b"},
    {"move", "a", "b"},
    {"duplicate", "a.md"},
    {"list", "-l", "/x"},
};

TEST_F(CliFilesTest, WithoutAnAccountOrARootNothingRuns) {
  CliSession fresh(server().base_url());
  for (const auto& args : kGatedCommands) expect_refused(fresh, args, kNoAccount);
  expect_refused(fresh, {"account", "export"}, kNoAccount);

  // An imported account has no root until it syncs.
  auto owner = signed_in();
  auto key = owner->run({"account", "export"}).out;
  CliSession imported(server().base_url());
  auto r = imported.run({"account", "import"}, {.input = key + "\n"});
  ASSERT_EQ(r.status, 0) << describe(r);
  for (const auto& args : kGatedCommands) expect_refused(imported, args, kNoRoot);
}

TEST_F(CliFilesTest, NewListMoveRenameDuplicateDelete) {
  auto s = signed_in();
  expect_ok(*s, {"new", "notes/plan.md"}, "");  // makes the folder on the way
  expect_ok(*s, {"new", "notes/plan.md"}, "");  // there already: nothing
  expect_ok(*s, {"new", "ideas/"}, "");
  expect_ok(*s, {"new", "12345678"}, "");  // eight hex digits are a name here
  expect_ok(*s, {"new", " a.md"}, "");     // taken as typed, space included
  for (const std::string id :
       {"5d2ab3a1-7c4e-4e6f-9b0a-0123456789ab", "5d2ab3a17c4e4e6f9b0a0123456789ab",
        "{5d2ab3a1-7c4e-4e6f-9b0a-0123456789ab}", "urn:uuid:5d2ab3a1-7c4e-4e6f-9b0a-0123456789ab"})
    expect_refused(*s, {"new", id}, "cannot create a file using ids\n");

  expect_ok(*s, {"list"}, "ideas/  \nnotes/  \n a.md   \n12345678\n");
  expect_ok(*s, {"list", "-r"},
            "/ideas/       \n/notes/       \n/notes/plan.md\n/ a.md        \n/12345678     \n");
  expect_ok(*s, {"list", "--paths", "notes"}, "/notes/plan.md\n");
  expect_ok(*s, {"list", "notes/plan.md"}, "");  // a document has no children

  expect_ok(*s, {"move", "notes/plan.md", "ideas"}, "");
  expect_ok(*s, {"rename", "/ideas/plan.md", "goals.md"}, "");
  expect_ok(*s, {"duplicate", "ideas/goals.md"}, "duplicated to /ideas/goals copy.md\n");
  expect_ok(*s, {"duplicate", "ideas/goals.md"}, "duplicated to /ideas/goals copy 2.md\n");
  expect_ok(*s, {"list", "-R", "ideas"},
            "/ideas/goals copy 2.md\n/ideas/goals copy.md  \n/ideas/goals.md       \n");

  expect_refused(*s, {"move", "missing.md", "nowhere"}, "That file does not exist\n");
  expect_refused(*s, {"move", "ideas/goals.md", "nowhere"}, "That file does not exist\n");
  expect_refused(*s, {"move", "ideas", "ideas"}, "Cannot move a folder into itself\n");
  expect_refused(*s, {"duplicate", "ideas"}, "That file is not a document\n");
  expect_refused(*s, {"rename", "ideas/goals.md", std::string(231, 'n')},
                 "That file name is too long\n");
  expect_refused(*s, {"rename", "ideas/goals.md", "goals copy.md"},
                 "A file already exists at that path.\n");

  expect_ok(*s, {"delete", "--force", "ideas"}, "");
  expect_ok(*s, {"list"}, "notes/  \n a.md   \n12345678\n");
}

TEST_F(CliFilesTest, DeleteAsksAndOnlyYesDeletes) {
  auto s = signed_in();
  expect_ok(*s, {"new", "work/a.md"}, "");
  expect_ok(*s, {"new", "work/b.md"}, "");
  expect_ok(*s, {"new", "work/sub/c.md"}, "");
  expect_ok(*s, {"new", "one/x.md"}, "");
  expect_ok(*s, {"new", "empty/"}, "");
  expect_ok(*s, {"new", "doc.md"}, "");
  const std::string work_q = "are you sure you want to delete 'work' and its 4 children? [y/n]: ";
  for (const std::string no : {"n\n", "yes\n", " y\n", "\n", "", "N\n", "y y\n"})
    expect_ok(*s, {"delete", "work"}, work_q + "aborted.\n", {.input = no});
  expect_ok(*s, {"delete", "one"},
            "are you sure you want to delete 'one' and its 1 child? [y/n]: aborted.\n",
            {.input = "n\n"});
  expect_ok(*s, {"delete", "empty/"}, "are you sure you want to delete 'empty/'? [y/n]: aborted.\n",
            {.input = "n\n"});
  // The question quotes the target as typed.
  expect_ok(*s, {"delete", " doc.md "},
            "are you sure you want to delete ' doc.md '? [y/n]: aborted.\n", {.input = "no\n"});
  expect_ok(*s, {"list"}, "empty/\none/  \nwork/ \ndoc.md\n");

  expect_ok(*s, {"delete", "work"}, work_q, {.input = "y\n"});
  expect_ok(*s, {"delete", "one"},
            "are you sure you want to delete 'one' and its 1 child? [y/n]: ", {.input = "Y\r\n"});
  std::string doc_id;
  {
    SessionCore c(*s);
    doc_id = c.file("doc.md").id.to_string();
  }
  expect_ok(*s, {"delete", doc_id},
            "are you sure you want to delete '" + doc_id + "'? [y/n]: ", {.input = "y"});
  expect_ok(*s, {"delete", "--force", "empty"}, "", {.input = "n\n"});
  expect_ok(*s, {"list"}, "");
  expect_refused(*s, {"delete", "--force", "work"}, "That file does not exist\n");
}

TEST_F(CliFilesTest, TargetsByIdByPrefixAndByPath) {
  auto s = signed_in();
  const auto first = *base::Uuid::parse("1f2e3d4c-aaaa-4000-8000-000000000001");
  const auto second = *base::Uuid::parse("1f2e3d4c-bbbb-4000-8000-000000000002");
  {
    SessionCore c(*s);
    c.create_with_id(first, "first.md");
    c.create_with_id(second, "second.md");
  }
  expect_ok(*s, {"new", "cafebabe"}, "");
  expect_ok(*s, {"new", "1f2e3d4"}, "");
  {
    SessionCore c(*s);
    c.write("first.md", "one");
    c.write("second.md", "two");
    c.write("cafebabe", "babe");
    c.write("1f2e3d4", "seven");
  }
  struct Case {
    std::string target;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"1f2e3d4c-aaaa-4000-8000-000000000001", "one", ""},
      {"1F2E3D4C-AAAA-4000-8000-000000000001", "one", ""},
      {"{1f2e3d4c-bbbb-4000-8000-000000000002}", "two", ""},
      {"1f2e3d4cbbbb40008000000000000002", "two", ""},
      {"urn:uuid:1f2e3d4c-bbbb-4000-8000-000000000002", "two", ""},
      {"1f2e3d4c-a", "one", ""},
      {"  1f2e3d4c-b \n", "two", ""},
      {"1f2e3d4c", "", "id prefix '1f2e3d4c' is ambiguous\n"},
      {" 1f2e3d4c-", "", "id prefix '1f2e3d4c-' is ambiguous\n"},
      // Ids are case-insensitive: an upper-case prefix matches like its lower case.
      {"1F2E3D4C-A", "one", ""},
      {"deadbeef", "", "no file found with id prefix 'deadbeef'\n"},
      {"1f2e3d4caaaa", "", "no file found with id prefix '1f2e3d4caaaa'\n"},
      {std::string(40, 'a'), "", "no file found with id prefix '" + std::string(40, 'a') + "'\n"},
      // A whole id that names nothing, even with a file of that name.
      {"1f2e3d4c-cccc-4000-8000-000000000003", "", "That file does not exist\n"},
      // Eight hex digits are a prefix; the leading slash makes them a path.
      {"cafebabe", "", "no file found with id prefix 'cafebabe'\n"},
      {"/cafebabe", "babe", ""},
      // Seven are a path.
      {"1f2e3d4", "seven", ""},
      {"first.md", "one", ""},
      {"/second.md", "two", ""},
      {" second.md ", "two", ""},
      {"missing.md", "", "That file does not exist\n"},
      {"/", "", "That file is not a document\n"},
      {"", "", "That file is not a document\n"},
  };
  for (const auto& c : cases) {
    auto r = s->run({"cat", c.target});
    EXPECT_EQ(r.out, c.out) << "[" << c.target << "]";
    EXPECT_EQ(r.err, c.err) << "[" << c.target << "]";
    EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << "[" << c.target << "]";
  }
  // The other commands resolve alike.
  expect_refused(*s, {"rename", "1f2e3d4c", "x.md"}, "id prefix '1f2e3d4c' is ambiguous\n");
  expect_ok(*s, {"rename", "1f2e3d4c-a", "uno.md"}, "");
  expect_ok(*s, {"cat", "uno.md"}, "one");
}

TEST_F(CliFilesTest, CatPrintsTheBytesAsStoredAndStopsQuietlyAtAClosedPipe) {
  auto s = signed_in();
  expect_ok(*s, {"new", "raw.bin"}, "");
  expect_ok(*s, {"new", "empty.md"}, "");
  expect_ok(*s, {"new", "big.md"}, "");
  const std::string raw("line one\r\nnul \0 here\xff\xfe no newline at the end", 45);
  std::string big;
  for (int i = 0; big.size() < 4'000'000; ++i) big += "line " + std::to_string(i) + "\n";
  {
    SessionCore c(*s);
    c.write("raw.bin", raw);
    c.write("big.md", big);
  }
  expect_ok(*s, {"cat", "raw.bin"}, raw);
  expect_ok(*s, {"cat", "empty.md"}, "");
  auto whole = s->run({"cat", "big.md"});
  EXPECT_EQ(whole.status, 0);
  EXPECT_TRUE(whole.out == big) << whole.out.size() << " bytes of " << big.size();

  auto head = s->run({"cat", "big.md"}, {.stdout_limit = 1});
  EXPECT_EQ(head.status, 0) << describe(head);
  EXPECT_EQ(head.out, "l");
  EXPECT_EQ(head.err, "");
  auto closed = s->run({"list"}, {.stdout_limit = 0});
  EXPECT_EQ(closed.status, 0) << describe(closed);
  EXPECT_EQ(closed.err, "");
  // A closed standard error (`2>&1 | head` after head ended) ends a refusal with its own status,
  // not in a panic report.
  auto refused = s->run({"list", "missing/"}, {.stderr_closed = true});
  EXPECT_EQ(refused.status, 1) << describe(refused);
}

TEST_F(CliFilesTest, RefusalsOfTheCoreAreItsSentences) {
  auto s = signed_in();
  expect_ok(*s, {"new", "notes/a.md"}, "");
  {
    SessionCore c(*s);
    c.write("notes/a.md", "some text");
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"new", "a//b.md"}, "That path contains an empty file name\n"},
      {{"rename", "notes/a.md", ""}, "A file name cannot be empty\n"},
      {{"rename", "notes/a.md", "x/y.md"}, "A file name cannot contain slashes\n"},
      {{"move", "notes", "notes/a.md"}, "A document or a link was treated as a folder.\n"},
      {{"rename", "/", "r"}, "You cannot modify your root\n"},
      {{"move", "/", "notes"}, "You cannot modify your root\n"},
      {{"delete", "--force", "/"}, "You cannot modify your root\n"},
      {{"duplicate", "missing.md"}, "That file does not exist\n"},
      {{"list", "missing/"}, "That file does not exist\n"},
  };
  for (const auto& c : cases) expect_refused(*s, c.args, c.err);

  // Standard output that fails for another reason than a closed pipe: cat reports the system's
  // sentence; the shared writer treats it as a broken invariant.
  auto full = [&](const std::string& command) {
    return test_support::run_program(
        {"/bin/bash", "-c", "exec \"$0\" " + command + " >/dev/full", KESTRELLE_BIN},
        {.env = {{"KESTRELLE_PATH", s->data_dir().string()}, {"API_URL", s->api_url()}}});
  };
  auto r = full("cat notes/a.md");
  EXPECT_EQ(r.err, "No space left on device\n");
  EXPECT_EQ(r.status, 1);
  r = full("list notes");
  EXPECT_NE(r.err.find("failed printing to stdout: No space left on device"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.status, 101);
}

std::string utc_minutes(std::uint64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

TEST_F(CliFilesTest, ListLayout) {
  auto s = signed_in();
  for (const std::string p : {"notes/a.md", "notes/sub/", "z/", "a.md", "B.md", "a.md.txt",
                              "longer.md", "caf\xc3\xa9.md"})
    expect_ok(*s, {"new", p}, "");
  // Folders first, then byte order; every name padded to the widest (in bytes: "café.md" is 8
  // bytes of 7 characters, so it gets one space more than its length needs).
  expect_ok(*s, {"list"},
            "notes/   \nz/       \nB.md     \na.md     \na.md.txt \ncaf\xc3\xa9.md  \nlonger.md\n");
  expect_ok(*s, {"list", "-p", "notes"}, "/notes/sub/\n/notes/a.md\n");
  expect_ok(*s, {"list", "--recursive", "notes"}, "/notes/sub/\n/notes/a.md\n");

  std::vector<ks::tree::File> files;
  {
    SessionCore c(*s);
    for (const std::string p : {"notes", "z", "B.md", "a.md"}) files.push_back(c.file(p));
  }
  auto line = [](const ks::tree::File& f, const std::string& type, const std::string& size,
                 const std::string& name) {
    return f.id.to_string().substr(0, 8) + "  " + type + "  " + size + "  " +
           utc_minutes(f.last_modified) + "  " + name + "  \n";
  };
  // Every document without content counts its 1000-byte allowance: "1 KB"; a folder is "-",
  // right-aligned to at least four characters.
  auto r = s->run({"list", "--long"});
  ASSERT_EQ(r.status, 0) << describe(r);
  auto lines = r.out;
  EXPECT_TRUE(lines.starts_with(line(files[0], "dir   ", "   -", "notes/   ") +
                                line(files[1], "dir   ", "   -", "z/       ") +
                                line(files[2], "doc   ", "1 KB", "B.md     ") +
                                line(files[3], "doc   ", "1 KB", "a.md     ")))
      << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 7) << lines;
}

TEST_F(CliFilesTest, CompletionLooksIntoTheTree) {
  auto s = signed_in();
  expect_ok(*s, {"new", "notes/report.md"}, "");
  expect_ok(*s, {"new", "notes/receipts/"}, "");
  expect_ok(*s, {"new", "notes/summary.md"}, "");
  expect_ok(*s, {"new", "deck.md"}, "");
  std::string notes_id;
  {
    SessionCore c(*s);
    notes_id = c.file("notes").id.to_string();
  }
  auto complete = [&](std::vector<std::string> words) {
    std::vector<std::string> args{"complete", "zsh", std::to_string(words.size())};
    args.emplace_back("kestrelle");
    args.insert(args.end(), words.begin(), words.end());
    auto r = s->run(args);
    EXPECT_EQ(r.status, 0) << describe(r);
    // Candidates come in the order the core lists children, which is not fixed: compare sets.
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(r.out.substr(at, nl - at));
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const auto& l : lines) sorted += l + "\n";
    return sorted;
  };
  EXPECT_EQ(complete({"cat", ""}), "deck.md\nnotes/\n");
  EXPECT_EQ(complete({"list", ""}), "notes/\n");  // folders only
  EXPECT_EQ(complete({"cat", "/"}), "/deck.md\n/notes/\n");
  EXPECT_EQ(complete({"cat", "notes/re"}), "notes/receipts/\nnotes/report.md\n");
  EXPECT_EQ(complete({"move", "notes/re"}), "notes/receipts/\nnotes/report.md\n");
  EXPECT_EQ(complete({"move", "x", "notes/re"}), "notes/receipts/\n");
  EXPECT_EQ(complete({"cat", "No"}), "");
  EXPECT_EQ(complete({"cat", "nowhere/"}), "");
  EXPECT_EQ(complete({"list", notes_id.substr(0, 6)}), notes_id + "\n");
  // Hex digits alone complete ids, never names.
  EXPECT_EQ(complete({"cat", "de"}).find("deck.md"), std::string::npos);
  EXPECT_EQ(complete({"cat", "/de"}), "/deck.md\n");
}

// A file on disk in a folder of its own, for --base.
struct WriteBaseFile {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("ks-write-base-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::path path = dir / "read.md";
  explicit WriteBaseFile(const std::string& content) {
    std::filesystem::create_directories(dir);
    std::ofstream(path, std::ios::binary) << content;
  }
  ~WriteBaseFile() { std::filesystem::remove_all(dir); }
};

TEST_F(CliFilesTest, WriteStreamsStandardInputIntoADocument) {
  auto s = signed_in();
  // A path that names nothing is made, folders on the way included; the bytes as they came.
  expect_ok(*s, {"write", "/notes/new.md"}, "", {.input = "abc"});
  expect_ok(*s, {"cat", "/notes/new.md"}, "abc");
  expect_ok(*s, {"write", "notes/new.md", "--append"}, "", {.input = "def"});
  expect_ok(*s, {"cat", "notes/new.md"}, "abcdef");
  expect_ok(*s, {"write", "notes/new.md", "--append"}, "", {.input = ""});
  expect_ok(*s, {"cat", "notes/new.md"}, "abcdef");
  // Without --append the input replaces the content; empty input writes nothing.
  expect_ok(*s, {"write", "notes/new.md"}, "", {.input = ""});
  expect_ok(*s, {"cat", "notes/new.md"}, "abcdef");
  expect_ok(*s, {"write", "notes/new.md"}, "", {.input = "x\n"});
  expect_ok(*s, {"cat", "notes/new.md"}, "x\n");
  // Empty input on a new path: the document is made and stays empty.
  expect_ok(*s, {"write", "empty.md"}, "", {.input = ""});
  expect_ok(*s, {"cat", "empty.md"}, "");
  // A large input arrives whole (written as it comes, not once per 512 bytes).
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  expect_ok(*s, {"write", "big.md"}, "", {.input = big});
  auto r = s->run({"cat", "big.md"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == big) << "cat gave " << r.out.size() << " bytes of " << big.size();
}

TEST_F(CliFilesTest, WriteRefusesWhatItCannotResolveOrCreate) {
  auto s = signed_in();
  {
    SessionCore fc(*s);
    fc.create_with_id(*base::Uuid::parse("1f2e3d4c-aaaa-4000-8000-000000000001"), "one.md");
    fc.create_with_id(*base::Uuid::parse("1f2e3d4c-bbbb-4000-8000-000000000002"), "two.md");
  }
  // An upper-case id prefix matches like its lower case.
  expect_ok(*s, {"write", "1F2E3D4C-A"}, "", {.input = "first"});
  expect_ok(*s, {"cat", "one.md"}, "first");
  // An ambiguous prefix is an error, never a new document.
  expect_refused(*s, {"write", "1f2e3d4c"}, "id prefix '1f2e3d4c' is ambiguous\n", {.input = "x"});
  // A whole id that names nothing cannot name a new file.
  expect_refused(*s, {"write", "1f2e3d4c-cccc-4000-8000-000000000003"},
                 "cannot create a file using ids\n", {.input = "x"});
  // A prefix that matches nothing is a name.
  expect_ok(*s, {"write", "deadbeef"}, "", {.input = "beef"});
  expect_ok(*s, {"cat", "/deadbeef"}, "beef");
  // A folder takes no content.
  expect_refused(*s, {"write", "box/"}, "That file is not a document\n", {.input = "x"});
  expect_refused(*s, {"write", "box", "--append"}, "That file is not a document\n", {.input = "x"});
  expect_ok(*s, {"list"}, "box/    \ndeadbeef\none.md  \ntwo.md  \n");
}

TEST_F(CliFilesTest, WriteWithBaseMergesOrWritesNothing) {
  auto s = signed_in();
  expect_ok(*s, {"write", "plan.md"}, "", {.input = "one two three\n"});
  WriteBaseFile read("one two three\n");
  const std::string base_flag = "--base=" + read.path.string();
  // The checks before the core opens.
  expect_refused(*s, {"write", "plan.md", "--base="},
                 "--base needs the file you read into, e.g. --base=read.md\n");
  expect_refused(*s, {"write", "plan.md", base_flag, "--append"},
                 "--append and --base can't be used together\n");
  expect_refused(*s, {"write", "plan.md", "--base=missing.md"},
                 "couldn't read missing.md: No such file or directory\n");
  // Input equal to the base: nothing written, nothing said.
  expect_ok(*s, {"write", "plan.md", base_flag}, "", {.input = "one two three\n"});
  // Unchanged since the read: the input as it is.
  expect_ok(*s, {"write", "plan.md", base_flag}, "", {.input = "one 2 three\n"});
  expect_ok(*s, {"cat", "plan.md"}, "one 2 three\n");
  // Changed on both sides: merged, with a notice on standard error.
  WriteBaseFile read2("one 2 three\n");
  auto r = s->run({"write", "plan.md", "--base=" + read2.path.string()},
                  {.input = "zero one 2 three\n"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  expect_ok(*s, {"write", "plan.md"}, "", {.input = "one 2 three four\n"});
  r = s->run({"write", "plan.md", "--base=" + read2.path.string()},
             {.input = "zero one 2 three\n"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "merged with changes made since the read\n");
  EXPECT_EQ(r.out, "");
  expect_ok(*s, {"cat", "plan.md"}, "zero one 2 three four\n");
  // A kind without a merge: refused, naming the file, and nothing written.
  expect_ok(*s, {"write", "docs/report.pdf"}, "", {.input = "v2"});
  WriteBaseFile read3("v1");
  expect_refused(*s, {"write", "docs/report.pdf", "--base=" + read3.path.string()},
                 "report.pdf changed since it was read and the changes can't be merged; nothing "
                 "was written, read it again and redo the edit\n",
                 {.input = "v3"});
  expect_ok(*s, {"cat", "docs/report.pdf"}, "v2");
  // Base mode never creates a file.
  expect_refused(*s, {"write", "nothing.md", base_flag}, "That file does not exist\n",
                 {.input = "x"});
  expect_ok(*s, {"list"}, "docs/  \nplan.md\n");
}

}  // namespace
