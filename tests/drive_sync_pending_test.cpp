// What a client wrote through the drive and the drive has not stored yet, when a sync brings
// another device's deletion, rename or move of that document: the writes are never lost. A
// document that is gone keeps them as a copy by the copy rule, in the nearest folder above it
// that is still there (the root if none is); a document that moved takes them where it went.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "base/debug.h"
#include "drive/drive.h"
#include "drive/journal.h"
#include "ks/core/test_support.h"
#include "ks/model/digest.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"
#include "support/sync_devices.h"

namespace drive_sync_pending_test {
namespace {

namespace svc = ks::service;
using base::Uuid;

std::string text_of(const base::Bytes& b) {
  return std::string(b.begin(), b.end());
}

// Device 0 runs the drive (called as the NFS server calls it); device 1 is another device of the
// same account.
class DriveSyncPendingTest : public ::testing::Test {
 protected:
  test_support::SyncDevice& here() { return devices.at(0); }
  test_support::SyncDevice& other() { return devices.at(1); }

  void start_drive(drive::DriveOptions options = {}) {
    options.idle_flush = std::chrono::milliseconds(0);
    drive = std::make_unique<drive::Drive>(*here().core, here().root(), options);
    ASSERT_TRUE(drive->prepare_cache());
  }

  // Documents (and the folders on their way) made here with `content`, then known to both.
  void make_synced(const std::vector<std::string>& paths, const std::string& content) {
    for (const auto& p : paths) {
      auto f = svc::create_at_path(*here().core, p);
      ASSERT_TRUE(f) << p << ": " << base::debug_string(f.error());
      if (!p.ends_with("/")) {
        ASSERT_TRUE(svc::write_document(*here().core, f->id, base::to_bytes(content)));
      }
    }
    here().sync_ok();
    other().sync_ok();
  }

  static Uuid id_at(const ks::core::Ks& core, const std::string& path) {
    auto f = svc::get_by_path(core, path);
    return f ? f->id : Uuid{};
  }
  // What the core of `device` holds at `path`, or a marker that says it holds nothing there.
  static std::string stored_at(const test_support::SyncDevice& device, const std::string& path) {
    const auto id = id_at(*device.core, path);
    if (id == Uuid{}) return "<no file>";
    auto body = svc::read_document(*device.core, id, false);
    return body ? text_of(*body) : "<unreadable>";
  }

  // A client's WRITE through the drive, not stored yet.
  void client_writes(const Uuid& id, std::uint64_t at, const std::string& data) {
    auto w = drive->write(id, at, base::to_bytes(data));
    ASSERT_TRUE(w) << "status " << static_cast<int>(w.error());
    ASSERT_EQ(drive->pending_count(), 1u);
  }

  // The other device's change reaches the drive's data by a sync; the drive hears of it as the
  // running drive does (a rebuild of its cache), or, with `heard` false, not yet.
  void sync_in(const std::function<void(const ks::core::Ks&)>& change, bool heard = true) {
    change(*other().core);
    other().sync_ok();
    here().sync_ok();
    if (heard) {
      ASSERT_TRUE(drive->prepare_cache());
    }
  }

  test_support::TestServer test_server;
  test_support::AccountDevices devices{test_server, 2};
  std::unique_ptr<drive::Drive> drive;
};

auto deletes(const std::string& path) {
  return [path](const ks::core::Ks& core) {
    auto f = svc::get_by_path(core, path);
    ASSERT_TRUE(f) << path;
    ASSERT_TRUE(svc::delete_file(core, f->id));
  };
}

TEST_F(DriveSyncPendingTest, WritesToADocumentASyncDeletedAreKeptAsACopyInTheNearestFolderLeft) {
  struct Case {
    const char* what;
    std::vector<std::string> made;
    std::string written;  // the document the client writes into
    std::function<void(const ks::core::Ks&)> change;
    bool heard;  // whether the drive heard of the sync before it stores
    std::string copy;
  };
  // One account for all: each case has a file of its own.
  const Case cases[] = {
      {"the document deleted",
       {"/one/x.md"},
       "/one/x.md",
       deletes("/one/x.md"),
       true,
       "/one/x copy.md"},
      {"the document deleted, not heard of yet",
       {"/two/x.md"},
       "/two/x.md",
       deletes("/two/x.md"),
       false,
       "/two/x copy.md"},
      {"its folder deleted: the root takes it",
       {"/three/y.md"},
       "/three/y.md",
       deletes("/three"),
       true,
       "/y copy.md"},
      {"a folder two above deleted",
       {"/a/b/c/z.md"},
       "/a/b/c/z.md",
       deletes("/a/b"),
       true,
       "/a/z copy.md"},
      {"the copy name taken",
       {"/five/x.md", "/five/x copy.md"},
       "/five/x.md",
       deletes("/five/x.md"),
       true,
       "/five/x copy 2.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_synced(c.made, "ORIGINAL");
    start_drive();
    const auto id = id_at(*here().core, c.written);
    ASSERT_NE(id, Uuid{});
    client_writes(id, 0, "DRIVE");
    client_writes(id, 20, "-EDIT");
    sync_in(c.change, c.heard);
    EXPECT_EQ(stored_at(here(), c.written), "<no file>") << "the deletion stands";

    EXPECT_TRUE(drive->flush_all());
    EXPECT_EQ(drive->pending_count(), 0u);
    const std::string written = "DRIVENAL" + std::string(12, '\0') + "-EDIT";
    EXPECT_EQ(stored_at(here(), c.copy), written) << "what the client wrote is kept";
    const auto copy = id_at(*here().core, c.copy);
    EXPECT_TRUE(drive->entry(copy)) << "the copy is served at once";
    if (auto e = drive->entry(copy)) {
      EXPECT_EQ(e->fattr.size, written.size());
    }

    here().sync_ok();
    other().sync_ok();
    EXPECT_EQ(stored_at(other(), c.copy), written) << "and reaches the other device";
  }
}

TEST_F(DriveSyncPendingTest, WritesToADocumentASyncRenamedOrMovedLandOnItWhereItWent) {
  struct Case {
    const char* what;
    std::string made;
    std::function<void(const ks::core::Ks&)> change;
    std::string now_at;
  };
  const auto moves = [](const std::string& from, const std::string& folder) {
    return [=](const ks::core::Ks& core) {
      ASSERT_TRUE(svc::move_file(core, id_at(core, from), id_at(core, folder)));
    };
  };
  const auto renames = [](const std::string& from, const std::string& name) {
    return [=](const ks::core::Ks& core) {
      ASSERT_TRUE(svc::rename_file(core, id_at(core, from), name));
    };
  };
  const Case cases[] = {
      {"renamed", "/a/r.md", renames("/a/r.md", "r2.md"), "/a/r2.md"},
      {"moved", "/a/m.md", moves("/a/m.md", "/b"), "/b/m.md"},
      {"moved and renamed", "/a/mr.md",
       [&](const ks::core::Ks& core) {
         moves("/a/mr.md", "/b")(core);
         renames("/b/mr.md", "mr2.md")(core);
       },
       "/b/mr2.md"},
  };
  std::size_t files = 3;  // the root and the two folders
  make_synced({"/a/", "/b/"}, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_synced({c.made}, "ORIGINAL");
    ++files;
    start_drive();
    const auto id = id_at(*here().core, c.made);
    client_writes(id, 0, "DRIVE");
    sync_in(c.change);
    client_writes(id, 8, "+MORE");  // the handle still names the document

    EXPECT_TRUE(drive->flush_all());
    EXPECT_EQ(stored_at(here(), c.now_at), "DRIVENAL+MORE");
    EXPECT_EQ(id_at(*here().core, c.now_at), id) << "the same document, no copy";
    auto all = svc::list_metadatas(*here().core);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), files) << "no copy";
    here().sync_ok();
    other().sync_ok();
    EXPECT_EQ(stored_at(other(), c.now_at), "DRIVENAL+MORE");
  }
}

// A drive that died with writes in its journal, while a sync in another process deleted the
// document's folder: the restore keeps what was written as the flush does.
TEST_F(DriveSyncPendingTest, ARestoreOfWritesToADocumentDeletedMeanwhileKeepsThemAsACopy) {
  ks::test::TempDir journal_dir;
  make_synced({"/notes/x.md"}, "ORIGINAL");
  const auto id = id_at(*here().core, "/notes/x.md");
  auto key = drive::journal_key(*here().core);
  ASSERT_TRUE(key);
  auto journal =
      drive::WriteJournal::open(journal_dir.path / std::string(drive::kJournalFileName), *key);
  ASSERT_TRUE(journal);
  // What a drive journals for a client that saves the file whole, then writes a bit more, and
  // commits: the drive dies before it stores any of it.
  using K = drive::JournalOp::Kind;
  const auto digest = ks::model::sha256(base::to_bytes("ORIGINAL"));
  ASSERT_TRUE((*journal)->append({id, K::Base, 0, base::Bytes(digest.begin(), digest.end())}));
  ASSERT_TRUE((*journal)->append({id, K::Resize, 0, {}}));
  ASSERT_TRUE((*journal)->append({id, K::Write, 0, base::to_bytes("SAVED WHOLE")}));
  ASSERT_TRUE((*journal)->append({id, K::Write, 11, base::to_bytes("!")}));
  ASSERT_TRUE((*journal)->sync());

  deletes("/notes")(*other().core);
  other().sync_ok();
  here().sync_ok();
  ASSERT_EQ(stored_at(here(), "/notes/x.md"), "<no file>");

  auto restored = drive::restore_from_journal(*here().core, **journal);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, 1u);
  EXPECT_EQ(stored_at(here(), "/x copy.md"), "SAVED WHOLE!");
  EXPECT_EQ((*journal)->size(), 0u) << "nothing left to restore";
}

}  // namespace
}  // namespace drive_sync_pending_test
