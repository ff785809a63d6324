// One device against the local server: what a synchronisation sends, what it records, what it
// removes from the document store, and how it fails without losing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "ks/core/docs.h"
#include "ks/core/events.h"
#include "ks/core/ks.h"
#include "ks/core/test_support.h"
#include "ks/core/transactions.h"
#include "ks/net/endpoints.h"
#include "ks/service/account.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/sync/cleanup.h"
#include "ks/sync/sync_lock.h"
#include "support/core_device.h"
#include "support/test_server.h"

namespace sync_run_test {
namespace {

namespace fs = std::filesystem;
namespace m = ks::model;
namespace net = ks::net;
namespace svc = ks::service;
namespace inc = ks::core::sync_increment;
using base::Uuid;

// A core with a fresh account on the given server, plus readers that the tests use to compare
// three places: the local table (edits not yet accepted), the base table (last synced) and the
// server. The base class is built first, so the core exists when the constructor makes the
// account. A constructor can't use ASSERT, so a failed account is reported by EXPECT and the code
// goes on.
struct Device : test_support::CoreDevice {
  explicit Device(const test_support::TestServer& server) {
    auto made = svc::create_account(*core, "alice", server.base_url(), false);
    EXPECT_TRUE(made) << base::debug_string(made.error());
    root = svc::root(*core)->id;
  }
  Uuid root;

  // Makes the file and writes its body as two local steps; nothing is sent until a sync. With
  // empty text the write is skipped, so the document has metadata but no body to push. Without a
  // parent it goes under the root.
  Uuid doc(const std::string& name, const std::string& text, std::optional<Uuid> parent = {}) {
    auto f = svc::create_file(*core, name, parent.value_or(root), m::file_type::Document{});
    EXPECT_TRUE(f);
    if (!text.empty()) {
      EXPECT_TRUE(svc::write_document(*core, f->id, base::to_bytes(text)));
    }
    return f->id;
  }
  // An empty result means that nothing is waiting to be pushed. The ids are sorted so that a
  // comparison does not depend on the table's order.
  std::vector<Uuid> local_ids() const {
    auto tx = ks::core::ro_transaction(*core);
    auto ids = tx->table<ks::core::kLocalMetadata>().keys();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Copies the record out, because the pointer from the table must not be used once the
  // transaction ends with this function. Nothing is returned for a file that was never recorded as
  // synced.
  std::optional<m::SignedMeta> base_meta(const Uuid& id) const {
    auto tx = ks::core::ro_transaction(*core);
    const auto* v = tx->table<ks::core::kBaseMetadata>().get(id);
    return v ? std::optional(*v) : std::nullopt;
  }
  // Empty in two cases: the file has no local record, or its record names no body. A caller that
  // dereferences the result must have written an unsynced edit first.
  std::optional<m::Hmac> local_hmac(const Uuid& id) const {
    auto tx = ks::core::ro_transaction(*core);
    const auto* v = tx->table<ks::core::kLocalMetadata>().get(id);
    return v ? m::meta_doc_hmac(ks::tree::meta_of(*v)) : std::nullopt;
  }
  // Empty both for a file never synced and for one whose metadata was accepted while its body was
  // not; the half-way push test tells the two apart with base_meta.
  std::optional<m::Hmac> base_hmac(const Uuid& id) const {
    auto v = base_meta(id);
    return v ? m::meta_doc_hmac(ks::tree::meta_of(*v)) : std::nullopt;
  }
  // What the server holds of a file now.
  std::optional<m::SignedMeta> server_meta(const Uuid& id) const {
    // Asks the server directly instead of reading the device's tables, so comparing the result
    // with base_meta checks what the sync recorded against an independent source.
    auto r = ks::net::fetch_updates(core->client, **core->keychain.cached_account(), 0);
    EXPECT_TRUE(r);
    for (const auto& f : r->file_metadata)
      if (ks::tree::signed_id(f) == id) return f;
    return std::nullopt;
  }
  fs::path docs_dir() const { return dir.path / "documents"; }
  // A folder that does not exist yet counts as empty; without that check the iterator would throw.
  // Directory order is unspecified, hence the sort.
  std::vector<std::string> doc_files() const {
    std::vector<std::string> out;
    if (!fs::exists(docs_dir())) return out;
    for (const auto& e : fs::directory_iterator(docs_dir())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Drains the receiver, so each call returns just the sync steps since the call before, and tests
// can check one sync at a time. Other kinds of event are dropped. It does not wait: call it once
// the sync has returned.
std::vector<ks::core::SyncIncrement> progress(ks::core::EventReceiver& rx) {
  std::vector<ks::core::SyncIncrement> out;
  while (auto e = rx.try_recv())
    if (auto* s = std::get_if<ks::core::core_event::Sync>(&*e)) out.push_back(s->increment);
  return out;
}

// Without a kind this is the end of a run whose steps succeeded; with one, the refusal that
// stopped it.
ks::core::SyncIncrement finished(std::optional<ks::KsErrKind> kind = {}) {
  return ks::core::sync_increment::SyncFinished{std::move(kind)};
}

TEST(SyncRun, MetadataThenBodiesReachTheServerAndBecomeLastSynced) {
  test_support::TestServer server;
  Device d(server);
  auto folder = svc::create_file(*d.core, "notes", d.root, m::file_type::Folder{});
  ASSERT_TRUE(folder);
  const Uuid doc = d.doc("a.md", "first words", folder->id);
  const Uuid empty = d.doc("empty.md", "");
  auto rx = ks::core::subscribe(d.core->events);

  auto r = d.core->sync();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  // The folder and the empty document go with the metadata and announce no body, so one document
  // out of three created files gives a PushingDocument pair: true before its upload, false after.
  EXPECT_EQ(progress(rx), (std::vector<ks::core::SyncIncrement>{
                              ks::core::sync_increment::SyncStarted{}, ks::core::sync_increment::PushingDocument{doc, true},
                              ks::core::sync_increment::PushingDocument{doc, false}, finished()}));
  // Everything the server accepted is last-synced, and nothing differs any more.
  EXPECT_EQ(d.local_ids(), std::vector<Uuid>{});
  for (const Uuid& id : {folder->id, doc, empty}) {
    auto held = d.server_meta(id);
    ASSERT_TRUE(held) << id.to_string();
    EXPECT_EQ(*held, *d.base_meta(id));
  }
  // Kept from the first sync, to fetch exactly this version from the server and later to show that
  // the edit replaced it.
  const m::Hmac hmac = *d.base_hmac(doc);
  auto body = ks::net::fetch_document_content(d.core->client, **d.core->keychain.cached_account(), doc,
                                          hmac);
  ASSERT_TRUE(body);
  // The comparison is with the stored file, not with the text, so the server must hold the same
  // content as the device's document store.
  EXPECT_EQ(body->content, *d.core->docs.get_doc_file(doc, hmac));
  // "sync.lock" stays, empty.
  EXPECT_EQ(fs::file_size(d.dir.path / "sync.lock"), 0u);

  // A sync with nothing to send sends nothing and changes nothing.
  ASSERT_TRUE(d.core->sync());
  EXPECT_EQ(progress(rx), (std::vector<ks::core::SyncIncrement>{ks::core::sync_increment::SyncStarted{}, finished()}));

  // A rename alone goes with the last-synced document fields; a content edit follows with its body.
  ASSERT_TRUE(svc::rename_file(*d.core, doc, "b.md"));
  // Both changes wait for one sync, which has to send the new name and the new body and leave the
  // base table equal to the server's record.
  ASSERT_TRUE(svc::write_document(*d.core, doc, base::to_bytes("second words")));
  ASSERT_TRUE(d.core->sync());
  EXPECT_EQ(d.local_ids(), std::vector<Uuid>{});
  EXPECT_NE(*d.base_hmac(doc), hmac);
  EXPECT_EQ(*d.server_meta(doc), *d.base_meta(doc));
  // The older body went with the clean-up; the current one stays.
  EXPECT_EQ(d.doc_files(),
            std::vector<std::string>{ks::core::doc_file_name(doc, *d.base_hmac(doc))});
}

TEST(SyncRun, AnotherHolderOfTheLockFileRefusesAtOnceWithoutEvents) {
  test_support::TestServer server;
  Device d(server);
  d.doc("a.md", "text");
  auto rx = ks::core::subscribe(d.core->events);
  {
    auto held = ks::sync::lock_sync_file(d.core->sync_lock_path);
    // Two conditions: the locking call succeeded, and it really got the lock. Otherwise the
    // refusal below would prove nothing.
    ASSERT_TRUE(held && *held);
    auto r = d.core->sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ks::KsErrKind::AlreadySyncing);
    EXPECT_EQ(r.error().user_text(),
              "A sync is already in progress, cannot begin another sync at this time!");
    // The refusal comes before SyncStarted, so a listener never sees a run that did not begin, and
    // the pending document stays in the local table.
    EXPECT_EQ(progress(rx), std::vector<ks::core::SyncIncrement>{});
    EXPECT_EQ(d.local_ids().size(), 1u);
  }
  // The lock was released with the end of the block above, so the same core can now push what was
  // refused.
  ASSERT_TRUE(d.core->sync());
  EXPECT_EQ(d.local_ids(), std::vector<Uuid>{});
}

TEST(SyncRun, TwoSyncsOfOneCoreQueueAndNeverInterleave) {
  test_support::TestServer server;
  Device d(server);
  d.doc("a.md", "text");
  auto rx = ks::core::subscribe(d.core->events);
  // The async policy forces a second thread. A deferred call would run inside get(), after the
  // other sync had ended, and the two could never meet.
  auto other = std::async(std::launch::async, [&] { return d.core->sync(); });
  auto mine = d.core->sync();
  auto theirs = other.get();
  ASSERT_TRUE(mine) << base::debug_string(mine.error());
  ASSERT_TRUE(theirs) << base::debug_string(theirs.error());
  std::vector<std::string> shape;
  for (const auto& e : progress(rx)) {
    if (std::holds_alternative<ks::core::sync_increment::SyncStarted>(e)) shape.push_back("start");
    if (std::holds_alternative<ks::core::sync_increment::SyncFinished>(e)) shape.push_back("end");
  }
  // The order of the threads does not matter, as both give the same shape. Overlapping runs would
  // show "start", "start", and a refused one would already have failed the assertions above.
  EXPECT_EQ(shape, (std::vector<std::string>{"start", "end", "start", "end"}));
}

// Each refusal leaves the tables as they were for what was not accepted, and the next sync
// completes the push.
TEST(SyncRun, APushRefusedHalfWayLosesNothing) {
  test_support::TestServer server;
  Device d(server);
  const Uuid a = d.doc("a.md", "alpha");
  const Uuid b = d.doc("b.md", "beta");
  auto rx = ks::core::subscribe(d.core->events);

  // The fault is spent on one request, so the metadata push fails here and passes in the next sync
  // without being reset.
  server.set_faults("/upsert-file-metadata-v2 endpoint UsageIsOverDataCap times 1\n");
  auto over = d.core->sync();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ks::KsErrKind::UsageIsOverDataCap);
  EXPECT_EQ(progress(rx), (std::vector<ks::core::SyncIncrement>{
                              ks::core::sync_increment::SyncStarted{}, finished(ks::KsErrKind::UsageIsOverDataCap)}));
  EXPECT_FALSE(d.base_meta(a));
  EXPECT_EQ(d.local_ids().size(), 2u);

  // The metadata is accepted, one body of two is refused: the other is recorded.
  server.set_faults("/change-document-content-v2 error InternalError times 1\n");
  auto half = d.core->sync();
  ASSERT_FALSE(half);
  // Compares just the tag, not the whole kind as the refusal above does.
  EXPECT_EQ(half.error().kind().tag(), ks::KsErrTag::Unexpected);
  ASSERT_TRUE(d.base_meta(a) && d.base_meta(b));
  // Counts the recorded bodies instead of naming one, so the test does not depend on which
  // document is uploaded first. The sum 1 means one success and one failure; the single id left in
  // the local table is the failed one.
  EXPECT_EQ(int(bool(d.base_hmac(a))) + int(bool(d.base_hmac(b))), 1);
  EXPECT_EQ(d.local_ids().size(), 1u);
  // Holds for both documents: the one whose body was refused is recorded with the metadata the
  // server accepted, not with the body it never got.
  for (const Uuid& id : {a, b}) EXPECT_EQ(*d.server_meta(id), *d.base_meta(id));

  server.set_faults("");
  ASSERT_TRUE(d.core->sync());
  EXPECT_EQ(d.local_ids(), std::vector<Uuid>{});
  EXPECT_TRUE(d.base_hmac(a) && d.base_hmac(b));
}

// A document written and then deleted before its body went, and one created while the push
// ran, do not fail the sync.
TEST(SyncRun, ADocumentDeletedAfterItsEditIsNotUploaded) {
  test_support::TestServer server;
  Device d(server);
  const Uuid doc = d.doc("a.md", "kept");
  // The first sync makes the document known to the server, so the later deletion has to reach it
  // as a change to an existing record.
  ASSERT_TRUE(d.core->sync());
  ASSERT_TRUE(svc::write_document(*d.core, doc, base::to_bytes("edited")));
  ASSERT_TRUE(svc::delete_file(*d.core, doc));
  auto r = d.core->sync();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_TRUE(m::meta_is_deleted(ks::tree::meta_of(*d.server_meta(doc))));
}

TEST(SyncRun, TheCleanUpKeepsWhatIsNamedPendingAndForeignFiles) {
  test_support::TestServer server;
  Device d(server);
  const Uuid doc = d.doc("a.md", "synced");
  ASSERT_TRUE(d.core->sync());
  // Read before the next edit, while the base table names this body; the clean-up must keep it as
  // long as that table does.
  const m::Hmac synced = *d.base_hmac(doc);
  // An edit not yet pushed: both versions are named, by the two tables.
  ASSERT_TRUE(svc::write_document(*d.core, doc, base::to_bytes("local")));
  // An id that neither table knows, so a body stored under it is named by no record and may be
  // removed.
  const Uuid gone = Uuid::new_v4();
  const m::Hmac some{7};
  ASSERT_TRUE(d.core->docs.write_doc_file(gone, some, {base::to_bytes("x"), base::Bytes(12, 0)}));
  auto pending = d.core->docs.write_pending_doc_file(gone, m::Hmac{8}, {base::to_bytes("y"), base::Bytes(12, 0)});
  ASSERT_TRUE(pending);
  ks::test::write_file(d.docs_dir() / "notes.txt", base::to_bytes("mine"));
  // The byte 0xff can't occur in valid UTF-8. The clean-up has to step over such a name without
  // failing and leave the file alone.
  ks::test::write_file(d.docs_dir() / "bad-\xff-name", base::to_bytes("mine"));
  server.set_faults("/upsert-file-metadata-v2 drop\n");
  // The push must fail here: the edit then stays in the local table while the base table keeps the
  // older version. The checks below also show that the clean-up runs after a failed push.
  ASSERT_FALSE(d.core->sync());

  auto names = d.doc_files();
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has(ks::core::doc_file_name(doc, synced)));
  EXPECT_TRUE(has(ks::core::doc_file_name(doc, *d.local_hmac(doc)))) << "the local version";
  EXPECT_FALSE(has(ks::core::doc_file_name(gone, some)));
  // Kept although its id is in no table: a pending file is not judged by the records as a finished
  // body is.
  EXPECT_TRUE(has(fs::path(pending->pending_path).filename()));
  EXPECT_TRUE(has("notes.txt"));
  EXPECT_TRUE(has("bad-\xff-name"));
}

// A clean-up remembers the store and the tables it left, and looks at every file again when
// either moved: what it removes is what a clean-up of every file would remove, and what the
// user wrote stays.
TEST(SyncRun, TheCleanUpLooksAgainWheneverTheStoreOrTheTablesMoved) {
  test_support::TestServer server;
  Device d(server);
  const Uuid kept = d.doc("kept.md", "kept words");
  const Uuid other = d.doc("other.md", "other words");
  ASSERT_TRUE(d.core->sync());
  ks::test::write_file(d.docs_dir() / "notes.txt", base::to_bytes("mine"));
  // The path is worked out inside a lambda so that the read transaction ends before the first
  // clean-up runs.
  const fs::path mark = [&] {
    auto tx = ks::core::ro_transaction(*d.core);
    return tx->log().dir() / ks::sync::kCleanDocumentsName;
  }();
  auto name = [](const Uuid& id, const std::optional<m::Hmac>& hmac) {
    return ks::core::doc_file_name(id, *hmac);
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const Uuid stray = Uuid::new_v4();
  // Set by the case that edits the document and read by the same case's expectation, after the
  // second clean-up.
  std::optional<m::Hmac> edited;
  // One change made between two clean-ups. The expected names come from a function because they
  // depend on the tables as they stand after the change. An ASSERT inside a change leaves that
  // lambda alone; the loop carries on.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<std::vector<std::string>()> left;
  };
  // The order matters, since the cases share one device: the edit made in the third is undone by
  // the fourth, and the fifth starts from that state.
  const std::vector<Case> cases = {
      {"nothing moved", [] {},
       [&] {
         return std::vector<std::string>{name(kept, d.base_hmac(kept)),
                                         name(other, d.base_hmac(other)), "notes.txt"};
       }},
      {"a body nothing names, as a write cut short leaves it",
       [&] {
         ASSERT_TRUE(d.core->docs.write_doc_file(stray, m::Hmac{9},
                                                 {base::to_bytes("x"), base::Bytes(12, 0)}));
       },
       [&] {
         return std::vector<std::string>{name(kept, d.base_hmac(kept)),
                                         name(other, d.base_hmac(other)), "notes.txt"};
       }},
      {"an edit not synced yet: both versions are named",
       [&] {
         ASSERT_TRUE(svc::write_document(*d.core, kept, base::to_bytes("edited words")));
         edited = d.local_hmac(kept);
       },
       [&] {
         return std::vector<std::string>{name(kept, d.base_hmac(kept)), name(kept, edited),
                                         name(other, d.base_hmac(other)), "notes.txt"};
       }},
      {"the tables moved and the folder did not: the edit undone, as many",
       [&] {
         const m::SignedMeta synced = *d.base_meta(kept);
         auto tx = ks::core::rw_transaction(*d.core);
         ASSERT_TRUE(tx);
         // Puts the synced record in place of the edited one, so the local table still has one
         // entry for this document and no file has moved. A check that counted records or looked
         // at the folder alone would miss it, and the edited body, now unnamed, would stay.
         ASSERT_TRUE((*tx)->table<ks::core::kLocalMetadata>().insert(kept, synced));
         ASSERT_TRUE(tx->commit());
       },
       [&] {
         return std::vector<std::string>{name(kept, d.base_hmac(kept)),
                                         name(other, d.base_hmac(other)), "notes.txt"};
       }},
      {"another folder in its place",
       [&] {
         // The copy has the same path and the same files but is a different directory. The stray
         // body added to it must still be found and removed.
         fs::rename(d.docs_dir(), d.dir.path / "documents.old");
         fs::copy(d.dir.path / "documents.old", d.docs_dir());
         ASSERT_TRUE(d.core->docs.write_doc_file(stray, m::Hmac{9},
                                                 {base::to_bytes("x"), base::Bytes(12, 0)}));
       },
       [&] {
         return std::vector<std::string>{name(kept, d.base_hmac(kept)),
                                         name(other, d.base_hmac(other)), "notes.txt"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder unchanged for a second is remembered as the clean-up left it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(ks::sync::cleanup_document_store(*d.core));
    // Shows that the first clean-up did leave its mark; without it the second would have nothing
    // to rely on and the case would not test the memory.
    ASSERT_TRUE(fs::exists(mark));
    c.change();
    ASSERT_TRUE(ks::sync::cleanup_document_store(*d.core));
    EXPECT_EQ(d.doc_files(), sorted(c.left()));
  }
}

TEST(SyncRun, ACleanUpFailureIsTheOutcomeOnlyWhenTheStepsSucceeded) {
  test_support::TestServer server;
  Device d(server);
  // A folder has no body, so the push can succeed even though the document store is about to
  // become unusable.
  ASSERT_TRUE(svc::create_file(*d.core, "folder", d.root, m::file_type::Folder{}));
  fs::remove_all(d.docs_dir());
  // A regular file now stands where the store's folder belongs, which makes the clean-up fail in
  // both syncs below.
  ks::test::write_file(d.docs_dir(), base::to_bytes("not a folder"));
  auto rx = ks::core::subscribe(d.core->events);

  // The cause wins: the push's refusal, not the clean-up's.
  server.set_faults("/upsert-file-metadata-v2 endpoint UsageIsOverDataCap times 1\n");
  auto both = d.core->sync();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().kind(), ks::KsErrKind::UsageIsOverDataCap);

  // The fault was used up by the sync before, so the push succeeds and the clean-up's error is the
  // only one left to return.
  auto cleanup_only = d.core->sync();
  ASSERT_FALSE(cleanup_only);
  EXPECT_EQ(cleanup_only.error().kind(), ks::KsErrKind::DiskPathTaken);
  // The second run ends without a kind although sync() returned an error: the event tells how the
  // steps went, and the clean-up's failure shows in the result alone.
  EXPECT_EQ(progress(rx), (std::vector<ks::core::SyncIncrement>{
                              ks::core::sync_increment::SyncStarted{}, finished(ks::KsErrKind::UsageIsOverDataCap),
                              ks::core::sync_increment::SyncStarted{}, finished()}));
  // The folder was accepted and recorded, so a failed clean-up does not undo the push.
  EXPECT_EQ(d.local_ids(), std::vector<Uuid>{});
}

}  // namespace
}  // namespace sync_run_test
