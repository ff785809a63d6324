#include "ks/transfer/export.h"
#include "ks/transfer/disk.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ks/core/ks.h"
#include "ks/model/err_test_support.h"
#include "ks/service/files_test_support.h"
#include "ks/transfer/transfer_test_support.h"

namespace ks::transfer {
namespace {

using service::testing::ServiceCore;
using test_support::tag_of;
using testing::disk_snapshot;
using testing::DiskDir;
using testing::make_document;
using testing::make_folder;
using testing::read_text;
namespace fs = std::filesystem;
namespace ft = model::file_type;
using Snapshot = std::map<std::string, std::string>;

// The callbacks of one export, in the order they came.
struct Reports {
  std::vector<ExportFileInfo> items;
  std::vector<SkippedLink> skipped;
  ExportCallbacks callbacks() {
    return {[this](const ExportFileInfo& i) { items.push_back(i); },
            [this](const SkippedLink& s) { skipped.push_back(s); }};
  }
  // (directory, tree path) pairs, sorted: siblings come in no defined order.
  std::vector<std::pair<std::string, std::string>> sorted() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& i : items) out.emplace_back(i.disk_path.native(), i.kestrelle_path);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(ExportFile, AFolderBecomesADirectoryWithEveryLiveItemReportedBeforeItIsWritten) {
  ServiceCore c;
  DiskDir d;
  auto f = make_folder(c.ks(), c.root(), "F");
  make_document(c.ks(), f.id, "a.md", "alpha\n");
  make_document(c.ks(), f.id, "report", "");
  make_folder(c.ks(), f.id, "sub");
  auto gone = make_document(c.ks(), f.id, "gone.md", "deleted");
  ASSERT_TRUE(service::delete_file(c.ks(), gone.id));
  const fs::path out = d.folder("out");

  Reports r;
  ASSERT_TRUE(export_file(c.ks(), f.id, out, false, r.callbacks()));
  EXPECT_EQ(disk_snapshot(out),
            (Snapshot{{"F/", ""}, {"F/a.md", "alpha\n"}, {"F/report", ""}, {"F/sub/", ""}}));
  const std::string in_f = (out / "F").native();
  EXPECT_EQ(r.sorted(), (std::vector<std::pair<std::string, std::string>>{
                            {out.native(), "/F/"},
                            {in_f, "/F/a.md"},
                            {in_f, "/F/report"},
                            {in_f, "/F/sub/"},
                        }));
  EXPECT_EQ(r.items.front().kestrelle_path, "/F/");
  EXPECT_EQ(base::debug_string(r.items.front()),
            "ExportFileInfo { disk_path: \"" + out.native() + "\", kestrelle_path: \"/F/\" }");

  // Without callbacks the same files are written.
  const fs::path again = d.folder("again");
  ASSERT_TRUE(export_file(c.ks(), f.id, again, false));
  EXPECT_EQ(disk_snapshot(again), disk_snapshot(out));
}

TEST(ExportFile, WhatIsAlreadyOnDiskDecidesAsEditSays) {
  ServiceCore c;
  DiskDir d;
  auto doc = make_document(c.ks(), c.root(), "notes.md", "short");
  auto folder = make_folder(c.ks(), c.root(), "F");
  make_document(c.ks(), folder.id, "in.md", "in");
  const fs::path out = d.folder("out");
  d.file("out/notes.md", "a much longer old text");
  d.file("out/F/old.txt", "keep me");

  Reports r;
  EXPECT_EQ(tag_of(export_file(c.ks(), doc.id, out, false, r.callbacks())),
            KsErrTag::DiskPathTaken);
  EXPECT_EQ(read_text(out / "notes.md"), "a much longer old text");
  ASSERT_TRUE(export_file(c.ks(), doc.id, out, true, r.callbacks()));
  EXPECT_EQ(read_text(out / "notes.md"), "short");

  // A real directory already there is reused, so a folder can be exported again: what the
  // directory holds stays, and the folder's documents go in as `edit` says.
  ASSERT_TRUE(export_file(c.ks(), folder.id, out, false));
  EXPECT_EQ(disk_snapshot(out / "F"), (Snapshot{{"in.md", "in"}, {"old.txt", "keep me"}}));
  d.file("out/F/in.md", "changed on disk");
  EXPECT_EQ(tag_of(export_file(c.ks(), folder.id, out, false)), KsErrTag::DiskPathTaken);
  EXPECT_EQ(read_text(out / "F" / "in.md"), "changed on disk");
  ASSERT_TRUE(export_file(c.ks(), folder.id, out, true));
  EXPECT_EQ(disk_snapshot(out / "F"), (Snapshot{{"in.md", "in"}, {"old.txt", "keep me"}}));

  const fs::path file_dest = d.file("plain.txt", "x");
  Reports none;
  EXPECT_EQ(tag_of(export_file(c.ks(), doc.id, file_dest, true, none.callbacks())),
            KsErrTag::DiskPathInvalid);
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(tag_of(export_file(c.ks(), doc.id, d.at("missing/dir"), false)),
            KsErrTag::DiskPathInvalid);
  EXPECT_EQ(tag_of(export_file(c.ks(), base::Uuid::new_v4(), out, false)),
            KsErrTag::FileNonexistent);
}

TEST(ExportFile, NeverWritesThroughASymbolicLinkAlreadyOnDisk) {
  ServiceCore c;
  DiskDir d;
  auto doc = make_document(c.ks(), c.root(), "notes.md", "secret plan");
  auto folder = make_folder(c.ks(), c.root(), "F");
  make_document(c.ks(), folder.id, "in.md", "in");
  const fs::path outside = d.folder("outside");
  d.file("outside/target.txt", "untouched");
  const fs::path out = d.folder("out");
  d.link("out/notes.md", outside / "target.txt");
  d.link("out/F", outside);
  d.link("out/dangling", outside / "new.txt");
  auto dangling = make_document(c.ks(), c.root(), "dangling", "would create a file outside");

  for (bool edit : {false, true}) {
    EXPECT_EQ(tag_of(export_file(c.ks(), doc.id, out, edit)), KsErrTag::DiskPathTaken) << edit;
    EXPECT_EQ(tag_of(export_file(c.ks(), folder.id, out, edit)), KsErrTag::DiskPathTaken) << edit;
    EXPECT_EQ(tag_of(export_file(c.ks(), dangling.id, out, edit)), KsErrTag::DiskPathTaken)
        << edit;
  }
  EXPECT_EQ(disk_snapshot(outside), (Snapshot{{"target.txt", "untouched"}}));
  EXPECT_TRUE(fs::is_symlink(out / "notes.md"));
}

// What can stand where a document is to be written, with --force: only a regular file is
// replaced; anything else is refused at once, neither written into nor waited on.
TEST(ExportFile, ADocumentReplacesOnlyARegularFileAndNeverWaitsOnWhatStandsThere) {
  ServiceCore c;
  DiskDir d;
  auto doc = make_document(c.ks(), c.root(), "notes.md", "secret plan");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    KsErrTag expected;
  };
  const fs::path folder = d.folder("a folder");
  const std::vector<Case> cases = {
      {"FIFO without a reader", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       KsErrTag::DiskPathTaken},
      {"socket",
       [](const fs::path& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(s);
       },
       KsErrTag::DiskPathTaken},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       KsErrTag::DiskPathTaken},
      {"link to a folder", [&](const fs::path& p) { fs::create_symlink(folder, p); },
       KsErrTag::DiskPathTaken},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, KsErrTag::DiskPathTaken},
  };
  for (const auto& k : cases) {
    const fs::path out = d.folder(std::string("out ") + k.what);
    k.make(out / "notes.md");
    EXPECT_EQ(tag_of(export_file(c.ks(), doc.id, out, true)), k.expected) << k.what;
  }
  EXPECT_TRUE(fs::is_empty(folder));

  // A FIFO with a reader waiting: refused all the same, and the reader gets nothing.
  const fs::path out = d.folder("out with reader");
  const fs::path fifo = out / "notes.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(tag_of(export_file(c.ks(), doc.id, out, true)), KsErrTag::DiskPathTaken);
  char buf[64];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);
}

// A directory swapped for a link after it was made, while the export goes on, does not lead the
// documents meant for it anywhere else.
TEST(ExportFile, ADirectorySwappedForALinkDuringTheExportLeadsNothingOutside) {
  ServiceCore c;
  DiskDir d;
  auto f = make_folder(c.ks(), c.root(), "F");
  make_document(c.ks(), f.id, "a.md", "alpha");
  const fs::path out = d.folder("out");
  const fs::path outside = d.folder("outside");
  bool swapped = false;
  ExportCallbacks cb;
  cb.progress = [&](const ExportFileInfo& info) {
    if (info.kestrelle_path != "/F/a.md" || swapped) return;
    fs::rename(out / "F", out / "F moved");
    fs::create_symlink(outside, out / "F");
    swapped = true;
  };
  ASSERT_TRUE(export_file(c.ks(), f.id, out, false, cb));
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(read_text(out / "F moved" / "a.md"), "alpha");
}

TEST(ExportFile, NamesThatAreNotOnePlainComponentAreRefusedAndNothingEscapes) {
  ServiceCore c;
  DiskDir d;
  // Names the tree's own checks refuse, as a server could still send them.
  auto parent = c.fx.add(c.root(), "P", ft::Folder{});
  std::vector<base::Uuid> ids = {parent};
  for (const std::string& name : std::vector<std::string>{"..", ".", "a/b", "../../escape",
                                                          std::string("nul\0x", 5)})
    ids.push_back(c.fx.add(parent, name, ft::Folder{}));
  ids.push_back(c.fx.add(parent, "ok", ft::Folder{}));
  c.store(ids);
  const fs::path out = d.folder("deep/out");

  for (std::size_t i = 1; i + 1 < ids.size(); ++i)
    EXPECT_EQ(tag_of(export_file(c.ks(), ids[i], out, true)), KsErrTag::DiskPathInvalid) << i;
  EXPECT_EQ(tag_of(export_file(c.ks(), parent, out, true)), KsErrTag::DiskPathInvalid);
  // The well-named sibling is still exported; nothing lands beside or above `out`.
  EXPECT_EQ(disk_snapshot(d.dir.path), (Snapshot{{"deep/", ""},
                                                 {"deep/out/", ""},
                                                 {"deep/out/P/", ""},
                                                 {"deep/out/P/ok/", ""}}));
}

// The shape of a snapshot: its entries with the first path component replaced by "*" (a
// folder that a link places shows under the link's name).
std::vector<std::string> shape_of(const Snapshot& snap) {
  std::vector<std::string> out;
  for (const auto& [rel, content] : snap) {
    const auto slash = rel.find('/');
    out.push_back("*" + rel.substr(slash == std::string::npos ? rel.size() : slash));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExportFile, LinksAreFollowedAndLoopsThroughThemEnd) {
  ServiceCore c;
  DiskDir d;
  auto& fx = c.fx;
  // Links to one's own files are refused by the tree's checks; a tree from elsewhere may still
  // hold them, and loops through them.
  auto a = fx.add(c.root(), "A", ft::Folder{});
  auto x = fx.add(a, "x.md", ft::Document{});
  auto to_a = fx.add(a, "toA", ft::Link{a});  // a link to its own ancestor
  auto b = fx.add(c.root(), "B", ft::Folder{});
  auto cc = fx.add(c.root(), "C", ft::Folder{});
  auto to_c = fx.add(b, "toC", ft::Link{cc});  // two folders that link to each other
  auto to_b = fx.add(cc, "toB", ft::Link{b});
  auto e = fx.add(c.root(), "E", ft::Folder{});
  auto l1 = fx.add(e, "l1", ft::Folder{});  // made a link below, once l2 exists
  auto l2 = fx.add(e, "l2", ft::Link{l1});  // two links to each other
  fx.change(l1, [&](model::Meta& m) { model::meta_file_type(m) = ft::Link{l2}; });
  c.store({a, x, to_a, b, cc, to_c, to_b, e, l1, l2});

  struct Case {
    base::Uuid id;
    std::string dir;
    std::vector<std::string> shape;
  };
  const std::vector<Case> cases = {
      {a, "a", {"*/", "*/x.md"}},
      {b, "b", {"*/", "*/toC/"}},
      {e, "e", {"*/"}},
  };
  for (const auto& t : cases) {
    const fs::path out = d.folder(t.dir);
    Reports r;
    auto done = export_file(c.ks(), t.id, out, false, r.callbacks());
    ASSERT_TRUE(done) << t.dir << " " << base::debug_string(done.error());
    EXPECT_EQ(shape_of(disk_snapshot(out)), t.shape) << t.dir;
    EXPECT_FALSE(r.skipped.empty()) << t.dir;
    for (const auto& s : r.skipped) EXPECT_FALSE(s.kestrelle_path.empty()) << t.dir;
  }
}

TEST(ExportFile, ALinkedDocumentIsWrittenOnceAndAnAttachmentsFolderElsewhereGoesBesideIt) {
  ServiceCore c;
  DiskDir d;
  auto& fx = c.fx;
  auto g = fx.add(c.root(), "G", ft::Folder{});
  auto h = fx.add(c.root(), "H", ft::Folder{});
  auto y = fx.add(h, "y.md", ft::Document{});
  auto ln = fx.add(g, "ln", ft::Link{y});
  auto elsewhere = fx.add(c.root(), "Elsewhere", ft::Folder{});
  auto att = fx.add(elsewhere, "y.md attachments", ft::Folder{}, nullptr, false, y);
  auto pic = fx.add(att, "pic.png", ft::Document{});
  c.store({g, h, y, ln, elsewhere, att, pic});

  const fs::path out = d.folder("out");
  Reports r;
  auto done = export_file(c.ks(), g, out, false, r.callbacks());
  ASSERT_TRUE(done) << base::debug_string(done.error());
  // The linked document in the link's place, its attachments folder beside it, and no line for
  // anything inside the attachments folder.
  EXPECT_EQ(disk_snapshot(out), (Snapshot{{"G/", ""},
                                          {"G/ln", ""},
                                          {"G/y.md attachments/", ""},
                                          {"G/y.md attachments/pic.png", ""}}));
  EXPECT_EQ(r.sorted(), (std::vector<std::pair<std::string, std::string>>{
                            {out.native(), "/G/"}, {(out / "G").native(), "/G/ln"}}));
  EXPECT_TRUE(r.skipped.empty());

  // Exported by the link's own id, the link stands for its target (which the tree shows under
  // the link's name).
  const fs::path by_link = d.folder("by_link");
  Reports lr;
  ASSERT_TRUE(export_file(c.ks(), ln, by_link, false, lr.callbacks()));
  EXPECT_EQ(disk_snapshot(by_link), (Snapshot{{"ln", ""},
                                              {"y.md attachments/", ""},
                                              {"y.md attachments/pic.png", ""}}));
  EXPECT_EQ(lr.items.size(), 2u);
  EXPECT_EQ(lr.items[0].disk_path, by_link);
  EXPECT_EQ(lr.items[1].disk_path, by_link);
}

// A write that fails part-way (here the file-size limit) leaves neither a cut-short file under
// the name nor its temporary file; a file already there stays as it was, with --force as without.
TEST(ExportFile, AFailedWriteLeavesTheNameAsItWasAndNoTemporaryFile) {
  DiskDir d;
  const fs::path out = d.folder("out");
  { std::ofstream(out / "kept.md") << "the older file"; }
  auto dir = open_directory(out);
  ASSERT_TRUE(dir);
  const std::string big(64 * 1024, 'x');
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = was;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto fresh = write_file_at(*dir, "fresh.md", testing::text_bytes(big), false);
  auto replaced = write_file_at(*dir, "kept.md", testing::text_bytes(big), true);
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(fresh);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(disk_snapshot(out), (Snapshot{{"kept.md", "the older file"}}));

  // Whole, it lands; without replace a taken name is refused and left alone.
  ASSERT_TRUE(write_file_at(*dir, "fresh.md", testing::text_bytes(big), false));
  EXPECT_EQ(tag_of(write_file_at(*dir, "kept.md", testing::text_bytes("new"), false)),
            KsErrTag::DiskPathTaken);
  EXPECT_EQ(disk_snapshot(out), (Snapshot{{"fresh.md", big}, {"kept.md", "the older file"}}));
}
}  // namespace
}  // namespace ks::transfer
