// The virtual drive over a data directory of an account on the local server, served by the NFS
// server on a free loopback port and used through libnfs as any client would: files written
// through the drive become documents that sync, and what another device syncs reaches the drive.
#include <fcntl.h>
#include <gtest/gtest.h>

// libnfs.h first: the others use its macros.
#include <nfsc/libnfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "drive/drive.h"
#include "drive/journal.h"
#include "drive/nfs/server.h"
#include "ks/core/test_support.h"
#include "ks/core/events.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"
#include "support/cli_runner.h"
#include "support/sync_devices.h"

// libnfs 4.0 keeps a little of every mount's set-up for good.
extern "C" const char* __lsan_default_suppressions() { return "leak:libnfs.so"; }

namespace drive_test {
namespace {

namespace svc = ks::service;
namespace ft = ks::model::file_type;
using base::Uuid;

template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 600; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return cond();
}

std::string text_of(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Counts the documents the core writes, by id.
class WriteCounter {
 public:
  explicit WriteCounter(const ks::core::Ks& core) : rx_(ks::core::subscribe(core.events)) {}
  // Every DocumentWritten received so far, drained without waiting.
  std::map<Uuid, int> drain() {
    while (true) {
      auto ev = rx_.try_recv();
      if (!ev) break;
      if (const auto* w = std::get_if<ks::core::core_event::DocumentWritten>(&*ev)) ++seen_[w->id];
    }
    return seen_;
  }

 private:
  ks::core::EventReceiver rx_;
  std::map<Uuid, int> seen_;
};

// Device 0 of an account runs the drive; device 1 is another device of the same account.
class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device().sync_ok();
    root = device().root();
    auto made = std::make_shared<drive::Drive>(*device().core, root, options());
    drive = made;
    ASSERT_TRUE(drive->prepare_cache());
    auto bound = drive::nfs::Server::bind("127.0.0.1:0", made);
    ASSERT_TRUE(bound) << bound.error().message;
    server = std::move(*bound);
    serving = std::thread([this] { EXPECT_TRUE(server->serve()); });
    // The drive's cache refresh, as the running drive has it.
    refresh = std::thread([this, rx = ks::core::subscribe(device().core->events)]() mutable {
      while (!stop_refresh) {
        auto ev = rx.recv_for(std::chrono::milliseconds(50));
        if (ev) drive->on_event(*ev);
      }
    });
    nfs = nfs_init_context();
    ASSERT_NE(nfs, nullptr);
    const auto port = std::to_string(server->port());
    const auto url_text = "nfs://127.0.0.1/?nfsport=" + port + "&mountport=" + port +
                          "&version=3&dircache=0";
    url = nfs_parse_url_dir(nfs, url_text.c_str());
    ASSERT_NE(url, nullptr) << nfs_get_error(nfs);
    ASSERT_EQ(nfs_mount(nfs, url->server, url->path), 0) << nfs_get_error(nfs);
  }

  void TearDown() override {
    if (url) nfs_destroy_url(url);
    if (nfs) {
      nfs_umount(nfs);
      nfs_destroy_context(nfs);
    }
    stop_refresh = true;
    if (refresh.joinable()) refresh.join();
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }

  virtual std::chrono::milliseconds idle_flush() const { return std::chrono::milliseconds(0); }
  virtual drive::DriveOptions options() const {
    drive::DriveOptions o;
    o.idle_flush = idle_flush();
    return o;
  }

  test_support::SyncDevice& device() { return devices.at(0); }
  test_support::SyncDevice& other() { return devices.at(1); }

  // Writes `content` to `path` through the drive in pieces of `piece` bytes, then closes it.
  void put(const std::string& path, const std::string& content, std::size_t piece = 4096) {
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_creat(nfs, path.c_str(), 0644, &fh), 0) << path << ": " << nfs_get_error(nfs);
    for (std::size_t at = 0; at < content.size(); at += piece) {
      const auto n = std::min(piece, content.size() - at);
      ASSERT_EQ(nfs_pwrite(nfs, fh, at, n, content.data() + at), static_cast<int>(n))
          << nfs_get_error(nfs);
    }
    ASSERT_EQ(nfs_close(nfs, fh), 0);
  }

  // The whole file as libnfs reads it, in pieces of up to 1 MiB.
  std::string get(const std::string& path) {
    nfsfh* fh = nullptr;
    EXPECT_EQ(nfs_open(nfs, path.c_str(), O_RDONLY, &fh), 0) << path << ": " << nfs_get_error(nfs);
    if (fh == nullptr) return "<not there>";
    std::string out;
    std::vector<char> buf(1 << 20);
    while (true) {
      const int n = nfs_pread(nfs, fh, out.size(), buf.size(), buf.data());
      EXPECT_GE(n, 0) << nfs_get_error(nfs);
      if (n <= 0) break;
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
    nfs_close(nfs, fh);
    return out;
  }

  // The names in a folder, through READDIR (libnfs's opendir), "." and ".." left out.
  std::set<std::string> names(const std::string& path) {
    std::set<std::string> out;
    nfsdir* dir = nullptr;
    EXPECT_EQ(nfs_opendir(nfs, path.c_str(), &dir), 0) << path << ": " << nfs_get_error(nfs);
    if (dir == nullptr) return out;
    while (auto* e = nfs_readdir(nfs, dir)) {
      const std::string n = e->name;
      if (n != "." && n != "..") out.insert(n);
    }
    nfs_closedir(nfs, dir);
    return out;
  }

  std::uint64_t size_of(const std::string& path) {
    nfs_stat_64 st{};
    EXPECT_EQ(nfs_stat64(nfs, path.c_str(), &st), 0) << path << ": " << nfs_get_error(nfs);
    return st.nfs_size;
  }

  // The id the core gives a path of the drive's tree ("/a/b.md" -> the file), or nil.
  Uuid id_of(const std::string& path) {
    auto f = svc::get_by_path(*device().core, path);
    return f ? f->id : Uuid{};
  }

  // What the core holds for a document now.
  std::string stored(const std::string& path) {
    auto body = svc::read_document(*device().core, id_of(path), false);
    EXPECT_TRUE(body) << path << ": " << (body ? "" : base::debug_string(body.error()));
    return body ? text_of(*body) : "<unreadable>";
  }

  // The local server gives a free account 1 MB, which the drive keeps to; these tests write
  // more.
  test_support::TestServer test_server{{"--free-data-cap", "100000000000"}};
  test_support::AccountDevices devices{test_server, 2};
  Uuid root;
  std::shared_ptr<drive::Drive> drive;
  std::unique_ptr<drive::nfs::Server> server;
  std::thread serving, refresh;
  std::atomic<bool> stop_refresh = false;
  nfs_context* nfs = nullptr;
  nfs_url* url = nullptr;
};

TEST_F(DriveTest, AFileCopiedInIsOneDocumentWriteThatSyncsToAnotherDevice) {
  WriteCounter writes(*device().core);
  std::string content;
  for (int i = 0; i < 2000; ++i) content += "line " + std::to_string(i) + " of the note\n";
  put("/note.md", content, 1000);  // dozens of WRITE calls
  EXPECT_EQ(get("/note.md"), content) << "reads see what was written before it is stored";
  ASSERT_TRUE(drive->flush_all());
  EXPECT_EQ(drive->pending_count(), 0u);
  const auto id = id_of("/note.md");
  ASSERT_NE(id, Uuid{});
  EXPECT_EQ(writes.drain()[id], 1) << "one document write for the whole copy";
  EXPECT_EQ(stored("/note.md"), content);
  EXPECT_EQ(size_of("/note.md"), content.size());

  device().sync_ok();
  other().sync_ok();
  auto there = svc::get_by_path(*other().core, "/note.md");
  ASSERT_TRUE(there);
  auto body = svc::read_document(*other().core, there->id, false);
  ASSERT_TRUE(body);
  EXPECT_EQ(text_of(*body), content);
}

TEST_F(DriveTest, FsyncStoresTheDocumentAndLaterWritesWaitForTheNext) {
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs, "/a.txt", 0644, &fh), 0) << nfs_get_error(nfs);
  ASSERT_EQ(nfs_pwrite(nfs, fh, 0, 5, "hello"), 5);
  ASSERT_EQ(nfs_fsync(nfs, fh), 0) << nfs_get_error(nfs);  // COMMIT
  EXPECT_EQ(drive->pending_count(), 0u);
  EXPECT_EQ(stored("/a.txt"), "hello");
  ASSERT_EQ(nfs_pwrite(nfs, fh, 5, 6, " world"), 6);
  EXPECT_EQ(stored("/a.txt"), "hello") << "not stored before the next commit";
  ASSERT_EQ(nfs_fsync(nfs, fh), 0);
  EXPECT_EQ(stored("/a.txt"), "hello world");
  nfs_close(nfs, fh);
}

TEST_F(DriveTest, WritesAtOffsetsAndTruncationsGiveTheContentAClientExpects) {
  struct Step {
    const char* what;
    std::uint64_t offset;  // a write of `data` here, or with data null a truncation to it
    const char* data;
    std::string expected;
  };
  const Step steps[] = {
      {"first write", 0, "hello", "hello"},
      {"inside, length kept", 1, "EL", "hELlo"},
      {"over the end", 3, "LO!!", "hELLO!!"},
      {"past the end: a gap of zeros", 9, "x", std::string("hELLO!!\0\0x", 10)},
      {"truncated shorter", 4, nullptr, "hELL"},
      {"grown by truncation", 6, nullptr, std::string("hELL\0\0", 6)},
      {"emptied", 0, nullptr, ""},
      {"written again", 0, "new", "new"},
  };
  put("/t.bin", "");
  for (const auto& s : steps) {
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_open(nfs, "/t.bin", O_RDWR, &fh), 0) << nfs_get_error(nfs);
    if (s.data != nullptr) {
      const auto n = std::strlen(s.data);
      ASSERT_EQ(nfs_pwrite(nfs, fh, s.offset, n, s.data), static_cast<int>(n)) << s.what;
    } else {
      ASSERT_EQ(nfs_ftruncate(nfs, fh, s.offset), 0) << s.what << ": " << nfs_get_error(nfs);
    }
    nfs_close(nfs, fh);
    EXPECT_EQ(get("/t.bin"), s.expected) << s.what;
    EXPECT_EQ(size_of("/t.bin"), s.expected.size()) << s.what;
    ASSERT_TRUE(drive->flush_all()) << s.what;
    EXPECT_EQ(stored("/t.bin"), s.expected) << s.what;
  }
}

TEST_F(DriveTest, FoldersAreMadeListedAndRemovedOnlyWhenEmpty) {
  ASSERT_EQ(nfs_mkdir(nfs, "/box"), 0) << nfs_get_error(nfs);
  ASSERT_EQ(nfs_mkdir(nfs, "/box/inner"), 0);
  put("/box/inner/keep.md", "kept");
  put("/box/loose.md", "loose");
  EXPECT_EQ(names("/box"), (std::set<std::string>{"inner", "loose.md"}));
  EXPECT_EQ(nfs_mkdir(nfs, "/box"), -EEXIST);

  // RMDIR of a folder with something in it removes nothing.
  EXPECT_EQ(nfs_rmdir(nfs, "/box/inner"), -ENOTEMPTY);
  EXPECT_EQ(nfs_rmdir(nfs, "/box"), -ENOTEMPTY);
  EXPECT_EQ(names("/box/inner"), std::set<std::string>{"keep.md"});
  ASSERT_TRUE(drive->flush_all());
  EXPECT_EQ(stored("/box/inner/keep.md"), "kept");
  EXPECT_EQ(nfs_rmdir(nfs, "/box/loose.md"), -ENOTDIR);

  EXPECT_EQ(nfs_unlink(nfs, "/box/inner/keep.md"), 0) << nfs_get_error(nfs);
  EXPECT_EQ(nfs_unlink(nfs, "/box/inner/keep.md"), -ENOENT);
  EXPECT_EQ(nfs_rmdir(nfs, "/box/inner"), 0) << nfs_get_error(nfs);
  EXPECT_EQ(names("/box"), std::set<std::string>{"loose.md"});
  EXPECT_EQ(id_of("/box/inner/"), Uuid{}) << "gone from the tree";
}

TEST_F(DriveTest, RenamesAndMovesKeepContentAndARenameOntoItselfKeepsTheFile) {
  ASSERT_EQ(nfs_mkdir(nfs, "/a"), 0);
  ASSERT_EQ(nfs_mkdir(nfs, "/b"), 0);
  put("/a/one.md", "one");
  put("/a/two.md", "two");
  put("/b/three.md", "three");
  const auto one = id_of("/a/one.md");
  struct Step {
    const char* what;
    const char* from;
    const char* to;
    int rc;
    std::set<std::string> in_a, in_b;
  };
  const Step steps[] = {
      {"onto itself", "/a/one.md", "/a/one.md", 0, {"one.md", "two.md"}, {"three.md"}},
      {"a new name", "/a/one.md", "/a/uno.md", 0, {"uno.md", "two.md"}, {"three.md"}},
      {"letter case only", "/a/uno.md", "/a/Uno.md", 0, {"Uno.md", "two.md"}, {"three.md"}},
      {"to another folder", "/a/Uno.md", "/b/Uno.md", 0, {"two.md"}, {"Uno.md", "three.md"}},
      {"moved and renamed", "/b/Uno.md", "/a/eins.md", 0, {"eins.md", "two.md"}, {"three.md"}},
      {"onto another document", "/a/two.md", "/b/three.md", 0, {"eins.md"}, {"three.md"}},
      {"a name that is not there", "/a/none.md", "/a/x.md", -ENOENT, {"eins.md"}, {"three.md"}},
      {"a folder into itself", "/a", "/a/sub", -EINVAL, {"eins.md"}, {"three.md"}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(nfs_rename(nfs, s.from, s.to), s.rc) << s.what << ": " << nfs_get_error(nfs);
    EXPECT_EQ(names("/a"), s.in_a) << s.what;
    EXPECT_EQ(names("/b"), s.in_b) << s.what;
  }
  EXPECT_EQ(id_of("/a/eins.md"), one) << "a rename or move keeps the file";
  EXPECT_EQ(get("/a/eins.md"), "one");
  EXPECT_EQ(get("/b/three.md"), "two") << "the overwritten target took the content";
  EXPECT_EQ(size_of("/b/three.md"), 3u);
  EXPECT_EQ(stored("/b/three.md"), "two");
}

TEST_F(DriveTest, TheDrivesOwnWritesAreSeenOnceStoredAndRenamesCarryPendingWrites) {
  put("/draft.md", "draft");  // pending
  EXPECT_EQ(nfs_rename(nfs, "/draft.md", "/final.md"), 0);
  EXPECT_EQ(get("/final.md"), "draft");
  put("/other.md", "other");
  EXPECT_EQ(nfs_rename(nfs, "/other.md", "/final.md"), 0) << "overwrite with pending content";
  EXPECT_EQ(get("/final.md"), "other");
  ASSERT_TRUE(drive->flush_all());
  EXPECT_EQ(stored("/final.md"), "other");
  EXPECT_EQ(names("/"), std::set<std::string>{"final.md"});
}

TEST_F(DriveTest, ErrorsAClientSees) {
  put("/doc.md", "x");
  struct Case {
    const char* what;
    int rc;
    int expected;
  };
  nfsfh* fh = nullptr;
  nfs_stat_64 st{};
  const Case cases[] = {
      {"missing name", nfs_stat64(nfs, "/missing.md", &st), -ENOENT},
      {"a path through a document", nfs_stat64(nfs, "/doc.md/x", &st), -ENOTDIR},
      {"exclusive create of a taken name",
       nfs_open2(nfs, "/doc.md", O_CREAT | O_EXCL | O_WRONLY, 0644, &fh), -EEXIST},
      {"a name too long", nfs_mkdir(nfs, ("/" + std::string(300, 'n')).c_str()), -ENAMETOOLONG},
      // libnfs reports NFS3ERR_NOTSUPP as EINVAL.
      {"symbolic links", nfs_symlink(nfs, "/doc.md", "/link"), -EINVAL},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
}

// A copy made over a file that is there, as cp makes it: open(O_CREAT | O_TRUNC) is CREATE
// UNCHECKED, which opens the document, then a size of 0. The document keeps its identity and
// takes the new content.
TEST_F(DriveTest, ACopyOverAnExistingDocumentReplacesItsContent) {
  std::string longer(100'000, '\0');
  for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<char>('a' + i % 26);
  Uuid first;
  for (const std::string& content : {longer, std::string("shorter\n")}) {
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_open2(nfs, "/t1.bin", O_CREAT | O_TRUNC | O_WRONLY, 0644, &fh), 0)
        << nfs_get_error(nfs);
    ASSERT_EQ(nfs_pwrite(nfs, fh, 0, content.size(), content.data()),
              static_cast<int>(content.size()));
    ASSERT_EQ(nfs_close(nfs, fh), 0);
    if (first == Uuid{}) first = id_of("/t1.bin");
    EXPECT_EQ(id_of("/t1.bin"), first) << "the same document";
    EXPECT_EQ(size_of("/t1.bin"), content.size());
    EXPECT_TRUE(get("/t1.bin") == content);
  }
  // Without a size in the call the document is opened as it is.
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs, "/t1.bin", 0644, &fh), 0) << nfs_get_error(nfs);
  ASSERT_EQ(nfs_pwrite(nfs, fh, 0, 1, "S"), 1);
  ASSERT_EQ(nfs_close(nfs, fh), 0);
  ASSERT_TRUE(drive->flush_all());
  EXPECT_EQ(stored("/t1.bin"), "Shorter\n");
  EXPECT_EQ(names("/"), std::set<std::string>{"t1.bin"});

  // Only a document is opened so: a folder's name stays taken. GUARDED and EXCLUSIVE creates
  // (O_EXCL) still refuse any name that is there; nfs-cp asks for one, so it copies onto a new
  // name only, as it does with any server.
  ASSERT_EQ(nfs_mkdir(nfs, "/box"), 0);
  EXPECT_EQ(nfs_creat(nfs, "/box", 0644, &fh), -EEXIST) << nfs_get_error(nfs);
  EXPECT_EQ(nfs_create(nfs, "/t1.bin", O_EXCL, 0644, &fh), -EEXIST);
  EXPECT_EQ(nfs_open2(nfs, "/t1.bin", O_CREAT | O_EXCL | O_WRONLY, 0644, &fh), -EEXIST);
  ks::test::TempDir src;
  const auto file = src.path / "t2.bin";
  ks::test::write_file(file, base::to_bytes("by nfs-cp"));
  const auto port = std::to_string(server->port());
  // nfs-cp mounts the folder of the path it is given, which cannot be the export's root.
  const auto url =
      "nfs://127.0.0.1/box/t2.bin?nfsport=" + port + "&mountport=" + port + "&version=3";
  auto copied = test_support::run_program({"/usr/bin/nfs-cp", file.string(), url});
  EXPECT_EQ(copied.status, 0) << copied.out << copied.err;
  ks::test::write_file(file, base::to_bytes("again"));
  auto again = test_support::run_program({"/usr/bin/nfs-cp", file.string(), url});
  EXPECT_NE(again.status, 0);
  EXPECT_NE((again.out + again.err).find("NFS3ERR_EXIST"), std::string::npos)
      << again.out << again.err;
  EXPECT_EQ(get("/box/t2.bin"), "by nfs-cp");
  EXPECT_EQ(get("/t1.bin"), "Shorter\n");
}

// The file services refuse a name of more than 230 bytes (not characters): CREATE, MKDIR and
// RENAME answer NAMETOOLONG for it, and a RENAME so refused has moved nothing.
TEST_F(DriveTest, ANameTooLongIsNameTooLongForEveryWayOfMakingIt) {
  ASSERT_EQ(nfs_mkdir(nfs, "/a"), 0);
  ASSERT_EQ(nfs_mkdir(nfs, "/b"), 0);
  put("/a/doc.md", "doc");
  const std::string fits(230, 'n');
  std::string wide;
  for (int i = 0; i < 116; ++i) wide += "\xc3\xa9";  // 116 characters, 232 bytes
  for (const std::string& too_long : {std::string(231, 'n'), wide}) {
    nfsfh* fh = nullptr;
    EXPECT_EQ(nfs_creat(nfs, ("/a/" + too_long).c_str(), 0644, &fh), -ENAMETOOLONG);
    EXPECT_EQ(nfs_mkdir(nfs, ("/a/" + too_long).c_str()), -ENAMETOOLONG);
    EXPECT_EQ(nfs_rename(nfs, "/a/doc.md", ("/a/" + too_long).c_str()), -ENAMETOOLONG);
    EXPECT_EQ(nfs_rename(nfs, "/a/doc.md", ("/b/" + too_long).c_str()), -ENAMETOOLONG);
    EXPECT_EQ(names("/a"), std::set<std::string>{"doc.md"}) << "nothing made, nothing moved";
    EXPECT_EQ(names("/b"), std::set<std::string>{});
  }
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs, ("/a/" + fits).c_str(), 0644, &fh), 0) << nfs_get_error(nfs);
  nfs_close(nfs, fh);
  ASSERT_EQ(nfs_mkdir(nfs, ("/b/" + fits).c_str()), 0) << nfs_get_error(nfs);
  ASSERT_EQ(nfs_rename(nfs, "/a/doc.md", ("/b/" + fits + "/" + fits).c_str()), 0)
      << nfs_get_error(nfs);
  EXPECT_EQ(get("/b/" + fits + "/" + fits), "doc");
}

TEST_F(DriveTest, AChangeFromAnotherDeviceReachesTheListingAfterTheDrivesSync) {
  other().sync_ok();
  auto made = svc::create_file(*other().core, "from-afar.md", other().root(), ft::Document{});
  ASSERT_TRUE(made);
  ASSERT_TRUE(svc::write_document(*other().core, made->id, base::to_bytes("far away")));
  other().sync_ok();
  EXPECT_EQ(names("/").count("from-afar.md"), 0u);
  device().sync_ok();
  EXPECT_TRUE(eventually([&] { return names("/").count("from-afar.md") == 1; }));
  EXPECT_TRUE(eventually([&] {
    auto e = drive->entry(made->id);
    return e && e->fattr.size == 8;
  }));
  EXPECT_EQ(get("/from-afar.md"), "far away");

  // And a change of its content, too.
  ASSERT_TRUE(svc::write_document(*other().core, made->id, base::to_bytes("nearer now")));
  other().sync_ok();
  device().sync_ok();
  EXPECT_TRUE(eventually([&] { return get("/from-afar.md") == "nearer now"; }));
  EXPECT_EQ(size_of("/from-afar.md"), 10u);
}

TEST_F(DriveTest, FiftyMegabytesGoInAndComeOutByteForByte) {
  std::string big(50u << 20, '\0');
  std::uint32_t x = 12345;
  for (auto& c : big) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  put("/big.bin", big, 1u << 20);
  EXPECT_EQ(size_of("/big.bin"), big.size());
  ASSERT_TRUE(drive->flush_all());
  EXPECT_TRUE(get("/big.bin") == big) << "read back through the drive";
  auto body = svc::read_document(*device().core, id_of("/big.bin"), false);
  ASSERT_TRUE(body);
  EXPECT_TRUE(text_of(*body) == big) << "stored as the document";
}

// With idle flushing on, as the running drive has it: a file written and left alone becomes its
// document without a commit or a sync.
class IdleDriveTest : public DriveTest {
  std::chrono::milliseconds idle_flush() const override { return std::chrono::milliseconds(50); }
};

TEST_F(IdleDriveTest, AFileLeftAloneIsStored) {
  put("/left.md", "left alone");
  EXPECT_TRUE(eventually([&] { return drive->pending_count() == 0; }));
  EXPECT_EQ(stored("/left.md"), "left alone");
}

// After a large file is written, stored and read, nothing of it stays in the drive's memory
// once it is left alone (a 700 MiB file kept the drive at 737 MB resident for good).
TEST_F(IdleDriveTest, WhatWasWrittenStoredAndReadIsNotHeldOnceLeftAlone) {
  std::string big(6u << 20, '\0');
  std::uint32_t x = 99;
  for (auto& c : big) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  put("/big.bin", big, 1u << 20);
  EXPECT_TRUE(eventually([&] { return drive->pending_count() == 0; }));
  EXPECT_TRUE(get("/big.bin") == big);
  EXPECT_GT(drive->held_bytes(), 0u) << "what was read last is kept while it is read";
  EXPECT_TRUE(eventually([&] { return drive->held_bytes() == 0; })) << drive->held_bytes();
}

TEST_F(DriveTest, GrowthPastWhatCanBeStoredFailsThatCallAndTheDriveServesOn) {
  put("/keep.md", "kept");
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs, "/keep.md", O_RDWR, &fh), 0) << nfs_get_error(nfs);
  const std::uint64_t largest = std::uint64_t{1} << 37;  // what FSINFO advertises
  // libnfs reports every failed WRITE as EFAULT, whatever its status; a SETATTR's status it
  // passes on.
  struct Case {
    const char* what;
    int rc;
    int expected;
  };
  const Case cases[] = {
      {"one byte just below the advertised largest size",
       nfs_pwrite(nfs, fh, largest - 2, 1, "x"), -EFAULT},
      // Past the largest document the service takes, long before what FSINFO advertises.
      {"a size of the advertised largest", nfs_ftruncate(nfs, fh, largest), -EFBIG},
      {"a size past it", nfs_ftruncate(nfs, fh, largest + 1), -EFBIG},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what << ": " << nfs_get_error(nfs);
  nfs_close(nfs, fh);
  EXPECT_EQ(get("/keep.md"), "kept") << "nothing changed, and the drive still answers";
  EXPECT_EQ(size_of("/keep.md"), 4u);
  put("/after.md", "after");
  EXPECT_EQ(get("/after.md"), "after");
}

TEST_F(DriveTest, AFileGrownBySizeReadsZerosPastItsWrittenBytes) {
  put("/sparse.bin", "abc");
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs, "/sparse.bin", O_RDWR, &fh), 0) << nfs_get_error(nfs);
  const std::uint64_t grown = std::uint64_t{256} << 20;
  ASSERT_EQ(nfs_ftruncate(nfs, fh, grown), 0) << nfs_get_error(nfs);
  EXPECT_EQ(size_of("/sparse.bin"), grown);
  char tail[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  ASSERT_EQ(nfs_pread(nfs, fh, grown - 4, sizeof tail, tail), 4);
  EXPECT_EQ(std::string(tail, 4), std::string(4, '\0'));
  char head[3] = {};
  ASSERT_EQ(nfs_pread(nfs, fh, 0, 3, head), 3);
  EXPECT_EQ(std::string(head, 3), "abc");
  ASSERT_EQ(nfs_ftruncate(nfs, fh, 5), 0);
  nfs_close(nfs, fh);
  ASSERT_TRUE(drive->flush_all());
  EXPECT_EQ(stored("/sparse.bin"), std::string("abc\0\0", 5));
}

// A drive on a machine (or an account) that can hold a document of 64 KiB at most.
class BoundedDriveTest : public DriveTest {
  drive::DriveOptions options() const override {
    auto o = DriveTest::options();
    o.max_file_size = 64 * 1024;
    return o;
  }
};

TEST_F(BoundedDriveTest, AWriteOrSizePastTheBoundIsNoSpace) {
  put("/f.bin", "");
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs, "/f.bin", O_RDWR, &fh), 0) << nfs_get_error(nfs);
  const std::uint64_t bound = 64 * 1024;
  struct Case {
    const char* what;
    int rc;
    int expected;
  };
  const Case cases[] = {
      {"the last byte within", nfs_pwrite(nfs, fh, bound - 1, 1, "z"), 1},
      {"one byte past", nfs_pwrite(nfs, fh, bound - 1, 2, "zz"), -EFAULT},  // see above
      {"far past", nfs_pwrite(nfs, fh, bound * 1000, 1, "z"), -EFAULT},
      {"a size past", nfs_ftruncate(nfs, fh, bound + 1), -ENOSPC},
      {"the size of the bound", nfs_ftruncate(nfs, fh, bound), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.rc, c.expected) << c.what << ": " << nfs_get_error(nfs);
  nfs_close(nfs, fh);
  EXPECT_EQ(size_of("/f.bin"), bound);
}

TEST_F(DriveTest, FilesAreShownAsTheUsersOwnAndPrivate) {
  ASSERT_TRUE(svc::create_file(*device().core, "mine.md", root, ft::Document{}));
  ASSERT_EQ(nfs_mkdir(nfs, "/folder"), 0);
  ASSERT_TRUE(drive->prepare_cache());
  struct Case {
    const char* path;
    unsigned mode;
  };
  for (const Case& c : {Case{"/", 0700}, Case{"/folder", 0700}, Case{"/mine.md", 0600}}) {
    nfs_stat_64 st{};
    ASSERT_EQ(nfs_stat64(nfs, c.path, &st), 0) << c.path << ": " << nfs_get_error(nfs);
    EXPECT_EQ(st.nfs_mode & 07777, c.mode) << c.path;
    EXPECT_EQ(st.nfs_uid, ::geteuid()) << c.path;
    EXPECT_EQ(st.nfs_gid, ::getegid()) << c.path;
  }
}

// The drive's client and another device both change photo.png; a sync of the drive's data brings
// the other device's version while the client's is pending. Neither may be lost.
TEST_F(DriveTest, AFlushThatMeetsAnEditThatDoesNotMergeKeepsBothVersions) {
  put("/photo.png", "ORIGINAL");
  ASSERT_TRUE(drive->flush_all());
  device().sync_ok();
  other().sync_ok();
  auto theirs = svc::get_by_path(*other().core, "/photo.png");
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(svc::write_document(*other().core, theirs->id, base::to_bytes("REMOTE-EDIT-FROM-B")));
  other().sync_ok();

  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs, "/photo.png", O_RDWR, &fh), 0) << nfs_get_error(nfs);
  ASSERT_EQ(nfs_ftruncate(nfs, fh, 0), 0);
  ASSERT_EQ(nfs_pwrite(nfs, fh, 0, 10, "DRIVE-EDIT"), 10);
  ASSERT_EQ(drive->pending_count(), 1u);
  device().sync_ok();  // brings B's edit into the drive's data
  ASSERT_TRUE(drive->flush_all());
  nfs_close(nfs, fh);

  EXPECT_EQ(stored("/photo.png"), "REMOTE-EDIT-FROM-B");
  EXPECT_EQ(stored("/photo copy.png"), "DRIVE-EDIT") << "the client's version, kept as a copy";
  EXPECT_TRUE(eventually([&] { return names("/").count("photo copy.png") == 1; }));
  EXPECT_EQ(get("/photo copy.png"), "DRIVE-EDIT");
  EXPECT_EQ(size_of("/photo.png"), 18u);
  device().sync_ok();
  other().sync_ok();
  auto copy = svc::get_by_path(*other().core, "/photo copy.png");
  ASSERT_TRUE(copy) << "the other device gets both";
  auto body = svc::read_document(*other().core, copy->id, false);
  ASSERT_TRUE(body);
  EXPECT_EQ(text_of(*body), "DRIVE-EDIT");
}

TEST_F(DriveTest, AfterAMergeInAFlushTheSizeIsTheMergedOne) {
  put("/list.md", "a\nb\nc\n");
  ASSERT_TRUE(drive->flush_all());
  device().sync_ok();
  other().sync_ok();
  auto theirs = svc::get_by_path(*other().core, "/list.md");
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(svc::write_document(*other().core, theirs->id, base::to_bytes("a\nb\nc\nd from B\n")));
  other().sync_ok();

  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs, "/list.md", O_RDWR, &fh), 0) << nfs_get_error(nfs);
  ASSERT_EQ(nfs_pwrite(nfs, fh, 0, 1, "A"), 1);
  ASSERT_EQ(drive->pending_count(), 1u);
  device().sync_ok();
  ASSERT_TRUE(drive->flush_all());
  nfs_close(nfs, fh);
  const std::string merged = "A\nb\nc\nd from B\n";
  EXPECT_EQ(stored("/list.md"), merged);
  EXPECT_EQ(size_of("/list.md"), merged.size()) << "the cached size follows the merge";
  EXPECT_EQ(get("/list.md"), merged);
}

TEST_F(DriveTest, EachRunHasItsOwnWriteVerifierApartFromTheHandles) {
  // A client holding UNSTABLE writes of an earlier run sees the verifier change and sends them
  // again; the handles, which the caller keeps across runs, do not tell it that.
  drive::Drive next_run(*device().core, root, options());
  ASSERT_TRUE(drive->write_verifier());
  ASSERT_TRUE(next_run.write_verifier());
  EXPECT_NE(*drive->write_verifier(), *next_run.write_verifier());
  EXPECT_NE(*drive->write_verifier(), server->generation());
}

// The running drive's set-up: changes of pending copies go to a journal.
class JournaledDriveTest : public DriveTest {
 protected:
  drive::DriveOptions options() const override {
    auto o = DriveTest::options();
    o.journal = journal_dir.path / std::string(drive::kJournalFileName);
    return o;
  }
  // The journal as a drive restarting on these data would find it.
  std::unique_ptr<drive::WriteJournal> reopened() {
    auto key = drive::journal_key(*device().core);
    EXPECT_TRUE(key) << (key ? "" : key.error());
    auto j = drive::WriteJournal::open(options().journal, *key);
    EXPECT_TRUE(j) << (j ? "" : j.error());
    return j ? std::move(*j) : nullptr;
  }
  ks::test::TempDir journal_dir;
};

TEST_F(JournaledDriveTest, ACommitIsDurableWithoutStoringAndComesBackAfterACrash) {
  ASSERT_TRUE(drive->journaling());
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs, "/j.md", 0600, &fh), 0) << nfs_get_error(nfs);
  ASSERT_EQ(nfs_pwrite(nfs, fh, 0, 5, "hello"), 5);
  ASSERT_EQ(nfs_fsync(nfs, fh), 0) << nfs_get_error(nfs);
  EXPECT_EQ(drive->pending_count(), 1u) << "the commit went to the journal, not the store";
  EXPECT_EQ(stored("/j.md"), "");
  ASSERT_EQ(nfs_ftruncate(nfs, fh, 4), 0);
  ASSERT_EQ(nfs_pwrite(nfs, fh, 4, 3, "!!!"), 3);
  ASSERT_EQ(nfs_fsync(nfs, fh), 0);
  nfs_close(nfs, fh);

  // As if the drive died now: the next one restores what the journal holds.
  auto journal = reopened();
  ASSERT_TRUE(journal);
  auto restored = drive::restore_from_journal(*device().core, *journal);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, 1u);
  EXPECT_EQ(stored("/j.md"), "hell!!!");
  EXPECT_EQ(journal->size(), 0u) << "emptied once stored";
}

TEST_F(JournaledDriveTest, TheJournalEmptiesWhenNothingIsPendingAndMarkersEndWhatCameBefore) {
  put("/one.md", "one");
  put("/two.md", "two");
  EXPECT_GT(reopened()->size(), 0u);
  ASSERT_TRUE(drive->flush_all());
  EXPECT_EQ(reopened()->size(), 0u) << "everything stored: the journal starts again";

  // A document stored while another stayed pending has a marker: a restore leaves it as it is
  // by then, and restores the other.
  const auto one = id_of("/one.md");
  const auto two = id_of("/two.md");
  ASSERT_TRUE(svc::write_document(*device().core, one, base::to_bytes("edited since")));
  auto journal = reopened();
  ASSERT_TRUE(journal);
  using K = drive::JournalOp::Kind;
  ASSERT_TRUE(journal->append({one, K::Write, 0, base::to_bytes("OLD")}));
  ASSERT_TRUE(journal->append({two, K::Resize, 0, {}}));
  ASSERT_TRUE(journal->append({one, K::Settled, 0, {}}));
  ASSERT_TRUE(journal->append({two, K::Write, 0, base::to_bytes("TWO")}));
  ASSERT_TRUE(journal->sync());
  auto restored = drive::restore_from_journal(*device().core, *journal);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, 1u);
  EXPECT_EQ(stored("/one.md"), "edited since");
  EXPECT_EQ(stored("/two.md"), "TWO");
}

TEST_F(JournaledDriveTest, ARestoreOverAVersionStoredMeanwhileKeepsBoth) {
  // Written and committed through the drive, which then dies before storing; before it comes
  // back another process stores a new version (a sync that pulled another device's edit).
  put("/photo.png", "ORIGINAL");
  ASSERT_TRUE(drive->flush_all());
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs, "/photo.png", O_RDWR, &fh), 0) << nfs_get_error(nfs);
  ASSERT_EQ(nfs_ftruncate(nfs, fh, 0), 0);
  ASSERT_EQ(nfs_pwrite(nfs, fh, 0, 10, "DRIVE-EDIT"), 10);
  ASSERT_EQ(nfs_fsync(nfs, fh), 0) << nfs_get_error(nfs);
  nfs_close(nfs, fh);
  ASSERT_EQ(stored("/photo.png"), "ORIGINAL") << "committed to the journal only";
  ASSERT_TRUE(svc::write_document(*device().core, id_of("/photo.png"),
                                  base::to_bytes("STORED-MEANWHILE")));

  auto journal = reopened();
  ASSERT_TRUE(journal);
  auto restored = drive::restore_from_journal(*device().core, *journal);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(stored("/photo.png"), "STORED-MEANWHILE") << "the other version is not written over";
  EXPECT_EQ(stored("/photo copy.png"), "DRIVE-EDIT") << "what the drive answered for is kept";
  EXPECT_EQ(journal->size(), 0u);
}

TEST_F(JournaledDriveTest, ATornTailIsWhereReadingStops) {
  const auto id = Uuid::new_v4();
  {
    auto journal = reopened();
    ASSERT_TRUE(journal->append({id, drive::JournalOp::Kind::Write, 7, base::to_bytes("seven")}));
    ASSERT_TRUE(journal->append({id, drive::JournalOp::Kind::Write, 9, base::to_bytes("nine")}));
  }
  const auto path = options().journal;
  const auto full = std::filesystem::file_size(path);
  for (std::uintmax_t cut : {full - 1, full - 20, full - 30}) {
    std::filesystem::resize_file(path, cut);
    auto ops = reopened()->read_all();
    ASSERT_EQ(ops.size(), 1u) << "cut to " << cut;
    EXPECT_EQ(ops[0].at, 7u);
    EXPECT_EQ(text_of(ops[0].data), "seven");
  }
}

}  // namespace
}  // namespace drive_test
