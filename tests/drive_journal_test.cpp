// The journal of what clients wrote through the drive, when it cannot be restored whole: a
// damaged record is never passed over in silence, and writes that a restore could not store
// stay on disk, out of the way of the drive's new journal, until a later start stores them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/debug.h"
#include "drive/drive.h"
#include "drive/journal.h"
#include "ks/core/test_support.h"
#include "ks/model/digest.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"
#include "support/sync_devices.h"

namespace drive_journal_test {
namespace {

namespace sfs = std::filesystem;
namespace svc = ks::service;
using base::Uuid;
using K = drive::JournalOp::Kind;

// Fixture with two devices of one account on a local server. The first device owns the journal
// under test; the second exists to create a document whose body the first has not fetched.
class DriveJournalTest : public ::testing::Test {
 protected:
  // The key comes from the first device's core, so each journal opened and each restore made in a
  // test uses the same one.
  void SetUp() override {
    auto k = drive::journal_key(*here().core);
    ASSERT_TRUE(k) << k.error();
    key = *k;
  }
  test_support::SyncDevice& here() { return devices.at(0); }
  test_support::SyncDevice& other() { return devices.at(1); }

  // A failed open is reported with EXPECT, since ASSERT cannot be used in a function that returns
  // a value; the caller then gets null.
  std::unique_ptr<drive::WriteJournal> open() {
    auto j = drive::WriteJournal::open(path, key);
    EXPECT_TRUE(j) << (j ? "" : j.error());
    return j ? std::move(*j) : nullptr;
  }
  Uuid made_here(const std::string& at, const std::string& content) {
    auto f = svc::create_at_path(*here().core, at);
    EXPECT_TRUE(f) << base::debug_string(f.error());
    EXPECT_TRUE(svc::write_document(*here().core, f->id, base::to_bytes(content)));
    return f->id;
  }
  // A failed read comes back as its error kind in angle brackets, so a comparison with the
  // expected text fails and shows the reason.
  std::string stored(const Uuid& id) {
    auto body = svc::read_document(*here().core, id, false);
    if (!body) return "<" + base::debug_string(body.error().kind()) + ">";
    return std::string(body->begin(), body->end());
  }
  // The callback holds a pointer to the fixture and only appends, so a test that counts the
  // notices of a later restore clears the list first.
  drive::JournalNotice hear() {
    return [this](const std::string& text) { notices.push_back(text); };
  }

  // Members are built in this order: the devices need the running server, and the journal's path
  // needs the temporary directory.
  test_support::TestServer server;
  test_support::AccountDevices devices{server, 2};
  ks::test::TempDir dir;
  sfs::path path = dir.path / std::string(drive::kJournalFileName);
  ks::model::AesKey key{};
  std::vector<std::string> notices;
};

TEST_F(DriveJournalTest, ADamagedRecordIsKeptAsideAndWhatPrecedesItIsRestored) {
  const auto a = made_here("/a.md", "aaaa");
  const auto b = made_here("/b.md", "bbbb");
  std::vector<std::uint64_t> ends;
  {
    auto j = open();
    // The writes alternate between the two documents so that a restore going past the damage would
    // show: b would become 2222 or 4444, and a would become 3333.
    for (const auto& op : {drive::JournalOp{a, K::Write, 0, base::to_bytes("1111")},
                           drive::JournalOp{b, K::Write, 0, base::to_bytes("2222")},
                           drive::JournalOp{a, K::Write, 0, base::to_bytes("3333")},
                           drive::JournalOp{b, K::Write, 0, base::to_bytes("4444")}}) {
      ASSERT_TRUE(j->append(op));
      // Each entry is the file's size after that record, so ends[0] is also where the second
      // record begins.
      ends.push_back(j->size());
    }
    ASSERT_TRUE(j->sync());
  }
  // One bit of the second record's sealed bytes.
  auto bytes = ks::test::read_file(path);
  bytes[ends[0] + 20] ^= 0x10;
  ks::test::write_file(path, bytes);

  auto j = open();
  const auto contents = j->read();
  ASSERT_TRUE(contents.damage);
  EXPECT_EQ(contents.damage->at, ends[0]);
  // The damaged record and the two behind it, though those two were not touched: reading stops at
  // the first record that fails.
  EXPECT_EQ(contents.damage->records, 3u);
  EXPECT_EQ(contents.damage->bytes, ends[3] - ends[0]);

  auto restored = drive::restore_from_journal(*here().core, *j, hear());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(stored(a), "1111") << "what precedes the damage";
  EXPECT_EQ(stored(b), "bbbb") << "nothing after it";
  const auto kept = sfs::path(path.string() + ".damaged-1");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "the journal of written files is damaged: 3 records (" +
                            std::to_string(ends[3] - ends[0]) + " bytes) from byte " +
                            std::to_string(ends[0]) +
                            " on cannot be read and are not restored; the journal as it was is "
                            "kept in " + kept.string());
  EXPECT_EQ(ks::test::read_file(kept), bytes) << "the file as it was";
  EXPECT_EQ(ks::test::mode_of(kept) & 0777, 0600u);
  // With the damaged copy set aside, the emptied journal can take new records, as the appends
  // below do.
  EXPECT_EQ(sfs::file_size(path), 0u) << "the journal itself starts again";

  // Another damage later keeps another file; the first stays.
  ASSERT_TRUE(j->append({a, K::Write, 0, base::to_bytes("5555")}));
  // Written at offset 4, right behind the first write: had this record been restored too, the body
  // would read 55556666.
  ASSERT_TRUE(j->append({a, K::Write, 4, base::to_bytes("6666")}));
  // The journal is closed before its file is rewritten by hand, and opened again afterwards so
  // that it reads the changed bytes.
  j.reset();
  bytes = ks::test::read_file(path);
  bytes[bytes.size() - 3] ^= 1;
  ks::test::write_file(path, bytes);
  j = open();
  ASSERT_TRUE(drive::restore_from_journal(*here().core, *j, hear()));
  EXPECT_EQ(stored(a), "5555");
  ASSERT_EQ(notices.size(), 2u);
  // The parenthesis right after the word pins the singular form for a count of one.
  EXPECT_NE(notices[1].find("damaged: 1 record ("), std::string::npos) << notices[1];
  EXPECT_TRUE(sfs::exists(path.string() + ".damaged-2")) << notices[1];
  EXPECT_TRUE(sfs::exists(kept));
}

// An incomplete last record, or zeros in its place, counts as an interrupted append; a last record
// of full length that does not verify counts as damage. Either way the record before it is still
// read.
TEST_F(DriveJournalTest, WhatACrashLeavesAtTheEndIsNoDamageAFlippedBitThereIs) {
  const auto a = made_here("/a.md", "aaaa");
  {
    auto j = open();
    ASSERT_TRUE(j->append({a, K::Write, 0, base::to_bytes("1111")}));
    ASSERT_TRUE(j->append({a, K::Write, 0, base::to_bytes("2222")}));
  }
  const auto both = ks::test::read_file(path);
  const auto first_end = both.size() / 2;  // two records of one size
  // Keeps the first record whole and lets the given function append whatever is to follow it.
  auto with_tail = [&](const std::function<void(base::Bytes&)>& tail) {
    base::Bytes b(both.begin(), both.begin() + static_cast<long>(first_end));
    tail(b);
    return b;
  };
  // Gives a function appending the first n bytes of the second record. n is captured by value
  // because the returned lambda outlives this call.
  const auto second = [&](std::size_t n) {
    return [&, n](base::Bytes& b) {
      b.insert(b.end(), both.begin() + static_cast<long>(first_end),
               both.begin() + static_cast<long>(first_end + n));
    };
  };
  struct Case {
    const char* what;
    base::Bytes file;
    bool damaged;
  };
  const Case cases[] = {
      {"a record cut short", with_tail(second(30)), false},
      {"less than a length", with_tail(second(2)), false},
      {"zeros where the file grew",
       with_tail([&](base::Bytes& b) { b.resize(both.size(), 0); }), false},
      {"a whole last record with a flipped bit", with_tail([&](base::Bytes& b) {
         second(first_end)(b);
         b[b.size() - 5] ^= 4;
       }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ks::test::write_file(path, c.file);
    const auto contents = open()->read();
    EXPECT_EQ(contents.damage.has_value(), c.damaged);
    ASSERT_EQ(contents.ops.size(), 1u);
    // The readable length ends after the last good record, so the leftover tail is not counted
    // even where it is no damage.
    EXPECT_EQ(contents.readable, first_end);
  }
}

// A restore that cannot store every document keeps what it could not in a file of its own: the
// drive's journal, which it empties whenever nothing is pending, never holds it, and the next
// start stores it. What was stored is not made again.
TEST_F(DriveJournalTest, WritesThatCannotBeRestoredStayUntilALaterStartStoresThem) {
  // A document of the other device whose body this one has not fetched yet.
  here().sync_ok();
  other().sync_ok();
  auto theirs = svc::create_at_path(*other().core, "/remote.md");
  ASSERT_TRUE(theirs) << base::debug_string(theirs.error());
  ASSERT_TRUE(svc::write_document(*other().core, theirs->id, base::to_bytes("REMOTE")));
  // The order matters: the second device must send its document before the first one syncs, or the
  // first would not know of it.
  other().sync_ok();
  here().sync_ok();
  const auto remote = theirs->id;
  const auto local = made_here("/local.md", "LOCAL");
  {
    auto j = open();
    // The digest of the body the document has at this point, journaled ahead of the write made
    // over it.
    const auto was = ks::model::sha256(base::to_bytes("LOCAL"));
    ASSERT_TRUE(j->append({local, K::Base, 0, base::Bytes(was.begin(), was.end())}));
    ASSERT_TRUE(j->append({local, K::Write, 0, base::to_bytes("NEW!!")}));
    // Four bytes over a six-byte body: the result, EDITTE, needs the last two bytes of REMOTE, so
    // this write cannot be stored until the body can be fetched.
    ASSERT_TRUE(j->append({remote, K::Write, 0, base::to_bytes("EDIT")}));
    ASSERT_TRUE(j->sync());
  }

  // Without a "times" count the fault lasts until it is cleared, so the second restore below meets
  // it too.
  server.set_faults("/get-document error InternalError\n");
  auto first = drive::restore_written_files(*here().core, path, key, hear());
  // The restore succeeds as a whole even though one document could not be stored; that one is told
  // through the notice.
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(stored(local), "NEW!!");
  const auto aside = sfs::path(path.string() + ".unrestored-1");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("kept in " + aside.string() + " and restored at the next start"),
            std::string::npos)
      << notices[0];
  EXPECT_EQ(ks::test::mode_of(aside) & 0777, 0600u);

  {
    // The drive runs: a client writes and everything is stored, so the drive empties its
    // journal.
    drive::DriveOptions options;
    options.idle_flush = std::chrono::milliseconds(0);
    options.journal = path;
    // The drive journals to the same path the restore just used. The enclosing block ends it
    // before that path is restored from again.
    drive::Drive d(*here().core, here().root(), options);
    ASSERT_TRUE(d.prepare_cache());
    ASSERT_TRUE(d.journaling());
    // Offset 5 is the length of NEW!!, so the plus sign is appended.
    ASSERT_TRUE(d.write(local, 5, base::as_bytes(std::string_view("+"))));
    ASSERT_TRUE(d.flush_all());
    EXPECT_EQ(sfs::file_size(path), 0u);
  }
  EXPECT_EQ(stored(local), "NEW!!+");

  // A start that still cannot reach the body keeps the file, and tells.
  notices.clear();
  ASSERT_TRUE(drive::restore_written_files(*here().core, path, key, hear()));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("the writes kept in " + aside.string() + " are still not all restored"),
            std::string::npos)
      << notices[0];
  EXPECT_TRUE(sfs::exists(aside));

  server.set_faults("");
  notices.clear();
  auto later = drive::restore_written_files(*here().core, path, key, hear());
  ASSERT_TRUE(later) << later.error();
  // Only the remote document is counted; the local one was stored at the first start.
  EXPECT_EQ(*later, 1u);
  // The message is evaluated only when the check fails, so the empty list is not indexed
  // otherwise.
  EXPECT_TRUE(notices.empty()) << notices[0];
  EXPECT_EQ(stored(remote), "EDITTE");
  EXPECT_EQ(stored(local), "NEW!!+") << "stored before, not made again";
  auto all = svc::list_metadatas(*here().core);
  ASSERT_TRUE(all);
  // A write stored as a separate copy instead of into its document would make this four.
  EXPECT_EQ(all->size(), 3u) << "the root and the two documents: no copy";
  EXPECT_FALSE(sfs::exists(aside)) << "removed once restored";
}

}  // namespace
}  // namespace drive_journal_test
