// What import, export and migrate-from bear do with disk entries that are not plain files and
// folders: links to devices and folders, FIFOs with and without a reader, sockets, unreadable
// files, and directories already in the way. Every run is bounded in time, so a read or write
// that waits on a FIFO fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/service/paths.h"
#include "ks/transfer/transfer_test_support.h"
#include "support/cli_fixture.h"

namespace {

namespace fs = std::filesystem;
using ks::transfer::testing::disk_snapshot;
using ks::transfer::testing::DiskDir;
using ks::transfer::testing::read_text;
using ks::transfer::testing::tree_snapshot;
using test_support::CliResult;
using test_support::CliSession;
using test_support::describe;

void make_fifo(const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; }

void make_socket(const fs::path& p) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
  ::close(s);
}

class CliTransferSafetyTest : public test_support::CliTest {
 protected:
  // The program under `timeout`: a run that waits on a FIFO ends with status 124.
  static CliResult bounded(const CliSession& s, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "60", KESTRELLE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::CliOptions o;
    o.env = {{"KESTRELLE_PATH", s.data_dir().string()}, {"API_URL", s.api_url()}};
    return test_support::run_program(argv, o);
  }
};

// Notes that are not regular files are skipped and said to be; a note whose images hold a link
// is imported with the rest of its images; neither ends the migration, and the summary lists
// every note that was skipped or came in only in part.
TEST_F(CliTransferSafetyTest, MigrateFromBearSkipsWhatIsNotARegularFileAndGoesOn) {
  auto s = signed_in();
  DiskDir d;
  const fs::path bear = d.folder("bear");
  d.file("bear/a.md", "first");
  d.file("bear/b.md", "with images");
  d.file("bear/b/photo.jpg", "\x89PNG");
  d.link("bear/b/evil", "/etc/passwd");
  d.file("bear/c.md", "last");
  d.link("bear/zero.md", "/dev/zero");
  d.link("bear/dirlink.md", d.folder("elsewhere"));
  make_fifo(bear / "fifo.md");
  make_socket(bear / "sock.md");
  const bool can_lock = ::geteuid() != 0;  // root reads any file
  if (can_lock) ::chmod(d.file("bear/locked.md", "no").c_str(), 0);

  auto r = bounded(*s, {"migrate-from", "bear", bear.string()});
  ASSERT_NE(r.status, 124) << "the migration waited on a disk entry\n" << describe(r);
  EXPECT_EQ(r.status, 1) << describe(r);
  const std::size_t problems = can_lock ? 6 : 5;
  EXPECT_EQ(r.err, "the migration is not complete: " + std::to_string(problems) +
                       " notes skipped or not fully imported\n");
  const std::string summary = "3 notes imported\n" + std::to_string(problems) +
                              " notes skipped or not fully imported:\n";
  ASSERT_NE(r.out.find(summary), std::string::npos) << r.out;
  const std::string listed = r.out.substr(r.out.find(summary) + summary.size());
  std::vector<std::string> want = {
      "  zero.md: not a regular file\n",
      "  dirlink.md: not a regular file\n",
      "  fifo.md: not a regular file\n",
      "  sock.md: not a regular file\n",
      "  b.md: imported without every image: evil couldn't be imported\n",
  };
  if (can_lock)
    want.push_back("  locked.md: it couldn't be read: Permission denied (os error 13)\n");
  for (const auto& line : want) EXPECT_NE(listed.find(line), std::string::npos) << line << listed;
  EXPECT_NE(r.out.find("Skipping zero.md: not a regular file\n\n"), std::string::npos) << r.out;

  auto core = ks::start::init_blocking([&] {
    ks::core::Config c;
    c.writeable_path = s->data_dir().string();
    return c;
  }());
  ASSERT_TRUE(core);
  EXPECT_EQ(tree_snapshot(core->core, "/"), (std::map<std::string, std::string>{
                                                 {"a.md", "first"},
                                                 {"b.md", "with images"},
                                                 {"b/", ""},
                                                 {"b/photo.jpg", "\x89PNG"},
                                                 {"c.md", "last"},
                                             }));
}

// A document exported to a file path: only a regular file (or nothing) there is written, and
// the open never waits for a reader.
TEST_F(CliTransferSafetyTest, ExportToAFilePathRefusesWhatIsNotARegularFile) {
  auto s = signed_in();
  DiskDir d;
  d.file("doc.md", "the document");
  ASSERT_EQ(s->run({"import", d.at("doc.md").string(), "/"}).status, 0);
  const fs::path folder = d.folder("a folder");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string err;  // {} stands for the path
  };
  const bool can_lock = ::geteuid() != 0;
  std::vector<Case> cases = {
      {"fifo", make_fifo, "destination '{}' is not a regular file\n"},
      {"socket", make_socket, "destination '{}' is not a regular file\n"},
      {"device link", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       "destination '{}' is a symbolic link; export to the file it points to instead\n"},
  };
  if (can_lock)
    cases.push_back({"locked",
                     [](const fs::path& p) {
                       std::ofstream(p) << "old";
                       ::chmod(p.c_str(), 0);
                     },
                     "Permission denied (os error 13)\n"});
  for (const auto& k : cases) {
    const fs::path dest = d.at(std::string("dest ") + k.what);
    k.make(dest);
    auto r = bounded(*s, {"export", "/doc.md", dest.string(), "--force"});
    ASSERT_NE(r.status, 124) << k.what << ": the export waited on the destination";
    EXPECT_EQ(r.status, 1) << k.what << describe(r);
    std::string err = k.err;
    if (auto at = err.find("{}"); at != std::string::npos) err.replace(at, 2, dest.string());
    EXPECT_EQ(r.err, err) << k.what;
    // Without --force anything there is refused before it is looked at further.
    auto plain = bounded(*s, {"export", "/doc.md", dest.string()});
    EXPECT_EQ(plain.err, "destination '" + dest.string() +
                             "' already exists (pass --force to overwrite)\n")
        << k.what;
  }

  // A FIFO with a reader waiting: refused, and the reader gets nothing.
  const fs::path fifo = d.at("read fifo");
  make_fifo(fifo);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto r = bounded(*s, {"export", "/doc.md", fifo.string(), "--force"});
  EXPECT_EQ(r.err, "destination '" + fifo.string() + "' is not a regular file\n") << describe(r);
  char buf[64];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);

  // A link to a folder names that folder as the user's destination: the document goes in it.
  const fs::path to_folder = d.at("folder link");
  fs::create_symlink(folder, to_folder);
  auto into = bounded(*s, {"export", "/doc.md", to_folder.string()});
  EXPECT_EQ(into.status, 0) << describe(into);
  EXPECT_EQ(read_text(folder / "doc.md"), "the document");

  // A regular file is replaced with --force.
  const fs::path plain_file = d.file("plain.md", "a much longer old content");
  auto replaced = bounded(*s, {"export", "/doc.md", plain_file.string(), "--force"});
  EXPECT_EQ(replaced.status, 0) << describe(replaced);
  EXPECT_EQ(read_text(plain_file), "the document");
}

// A folder exported again reuses the directories already there (with --force its documents are
// written over); a link in a directory's place is refused and what it points to stays as it was.
TEST_F(CliTransferSafetyTest, ExportingAFolderAgainReusesItsDirectoriesButNeverALink) {
  auto s = signed_in();
  DiskDir d;
  d.file("F/a.md", "alpha");
  d.file("F/sub/b.md", "beta");
  ASSERT_EQ(s->run({"import", d.at("F").string(), "/"}).status, 0);
  const fs::path out = d.folder("out");

  ASSERT_EQ(bounded(*s, {"export", "/F", out.string()}).status, 0);
  d.file("out/F/a.md", "changed on disk");
  d.file("out/F/sub/mine.txt", "kept");
  auto again = bounded(*s, {"export", "/F", out.string()});
  EXPECT_EQ(again.status, 1) << describe(again);
  EXPECT_EQ(again.err, "That disk path is not available\n");
  auto forced = bounded(*s, {"export", "/F", out.string(), "--force"});
  EXPECT_EQ(forced.status, 0) << describe(forced);
  EXPECT_EQ(disk_snapshot(out), (std::map<std::string, std::string>{
                                    {"F/", ""},
                                    {"F/a.md", "alpha"},
                                    {"F/sub/", ""},
                                    {"F/sub/b.md", "beta"},
                                    {"F/sub/mine.txt", "kept"},
                                }));

  const fs::path outside = d.folder("outside");
  const fs::path linked = d.folder("linked");
  d.link("linked/F", outside);
  auto through = bounded(*s, {"export", "/F", linked.string(), "--force"});
  EXPECT_EQ(through.status, 1) << describe(through);
  EXPECT_EQ(through.err, "That disk path is not available\n");
  EXPECT_TRUE(fs::is_empty(outside));
  d.link("linked/sub-link", outside);
  auto contents = bounded(*s, {"export", "/F/sub", (linked / "sub-link").string(), "--force"});
  // The destination itself is the user's to name, links and all.
  EXPECT_EQ(contents.status, 0) << describe(contents);
}

}  // namespace
