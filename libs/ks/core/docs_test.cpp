/*
 * Exercises the document store against real files in temporary directories: how a pair becomes a
 * file name and back, the write, commit, read and delete round trip, the order of the durable
 * steps, and what the clean-up removes. The tests look at the folder directly as well as through
 * the store, by listing names, reading raw bytes and checking modes. An observer records the steps
 * where their order matters. Whether a pending file survives the clean-up turns on the `hold` of
 * its write, so the tests keep or release those handles deliberately.
 */
#include "ks/core/docs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstddef>

#include "ks/core/test_support.h"

namespace ks::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// One repeated byte is enough to tell versions apart: different arguments give different pairs for
// the same id.
model::Hmac hmac_of(std::uint8_t byte) {
  model::Hmac h;
  h.fill(byte);
  return h;
}

// The text goes in as it is, with a fixed 12-byte nonce, because the store files opaque records
// and never needs real ciphertext.
EncryptedDocument doc(std::string_view value) {
  return {base::Bytes(value.begin(), value.end()), base::Bytes(12, 7)};
}

// Sorted, because directory iteration has no specified order and the tests compare whole listings.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Names are compared with literal text rather than only round-tripped, since a changed encoding
// would orphan the files already on disk.
TEST(DocNames, FixedPositionsAndUrlSafeBase64) {
  const base::Uuid nil{};
  const std::string zero_name = doc_file_name(nil, hmac_of(0));
  // 32 zero bytes are 256 bits, which base64 spells as 43 characters and one "=". With the 36 of
  // the id and the hyphen between them that makes 36 + 1 + 44 = 81.
  EXPECT_EQ(zero_name, "00000000-0000-0000-0000-000000000000-" + std::string(43, 'A') + "=");
  EXPECT_EQ(zero_name.size(), 81u);

  // Three 0xFB bytes split into the six-bit values 62, 63, 47 and 59, written "-_v7". Ten such
  // groups cover 30 bytes, and the last two bytes give "-_s=". The HMAC part thus holds "-"
  // itself, so a parser that split at the last hyphen would fail here.
  std::string fb = "00000000-0000-0000-0000-000000000000-";
  for (int i = 0; i < 10; ++i) fb += "-_v7";
  fb += "-_s=";
  EXPECT_EQ(doc_file_name(nil, hmac_of(0xFB)), fb);
  EXPECT_EQ(parse_document_file_name(fb), (DocFileKey{nil, hmac_of(0xFB)}));

  const auto id = base::Uuid::new_v4();
  EXPECT_EQ(parse_document_file_name(doc_file_name(id, hmac_of(9))), (DocFileKey{id, hmac_of(9)}));
  EXPECT_EQ(doc_file_path("/data", id, hmac_of(9)),
            "/data/documents/" + doc_file_name(id, hmac_of(9)));
  EXPECT_EQ(doc_file_path("", id, hmac_of(9)), "documents/" + doc_file_name(id, hmac_of(9)));

  const std::string p1 = pending_doc_file_path("", id, hmac_of(9));
  const std::string p2 = pending_doc_file_path("", id, hmac_of(9));
  // The 81 of the document name, 1 for ".", 36 for the UUID and 8 for ".pending" make 126.
  EXPECT_EQ(p1.substr(p1.rfind('/') + 1).size(), 126u);
  EXPECT_TRUE(p1.ends_with(".pending"));
  // Two writers of the same pair get different pending paths, so neither writes into the other's
  // file.
  EXPECT_NE(p1, p2);

  // In order: empty, too short for an id, the final "=" cut off, "_" where the hyphen at position
  // 36 belongs, a digit that is not hexadecimal, and one character too many.
  const std::vector<std::string> bad_names = {
      "",
      "readme.txt",
      zero_name.substr(0, 80),
      "00000000-0000-0000-0000-000000000000_AAAA",
      "00000000-0000-0000-0000-00000000000g-" + zero_name.substr(37),
      zero_name + "="};
  for (const std::string& bad : bad_names)
    EXPECT_EQ(parse_document_file_name(bad), std::nullopt) << bad;
}

TEST(DocStoreTest, WriteReadReplaceDelete) {
  TempDir dir;
  DocStore store(dir.str());
  const auto id = base::Uuid::new_v4();
  const auto h = hmac_of(1);

  // Reading, deleting and cleaning up must all cope with a folder that the first write has not
  // made yet; only get_doc_file turns the absence into an error.
  EXPECT_EQ(*store.read_doc_file(id, h), std::nullopt);  // no "documents" yet
  EXPECT_EQ(store.get_doc_file(id, h).error().kind(), KsErrKind::FileNonexistent);
  ASSERT_TRUE(store.delete_doc_file(id, h));
  ASSERT_TRUE(store.retain_doc_files({}));

  ASSERT_TRUE(store.write_doc_file(id, h, doc("first")));
  ASSERT_TRUE(store.write_doc_file(id, h, doc("second")));
  // A single name shows both that the second write replaced the first and that neither left its
  // pending file behind.
  EXPECT_EQ(names_in(dir.path / "documents"), std::vector<std::string>{doc_file_name(id, h)});
  EXPECT_EQ(*store.get_doc_file(id, h), doc("second"));
  EXPECT_TRUE(store.doc_file_exists(id, h));

  // 8-byte length, value, 8-byte length, nonce.
  const base::Bytes file = test::read_file(doc_file_path(dir.str(), id, h));
  // The lengths are little-endian: 6 for "second" is 06 followed by seven zero bytes, and 12 for
  // the nonce is 0c followed by seven.
  EXPECT_EQ(base::to_hex(file), "0600000000000000" + base::to_hex(base::as_bytes("second")) +
                                    "0c00000000000000" + "070707070707070707070707");
  EXPECT_EQ(test::mode_of(dir.path / "documents"), 0700u);
  EXPECT_EQ(test::mode_of(doc_file_path(dir.str(), id, h)), 0600u);

  ASSERT_TRUE(store.delete_doc_file(id, h));
  EXPECT_FALSE(store.doc_file_exists(id, h));
  EXPECT_EQ(*store.read_doc_file(id, h), std::nullopt);
}

// Takes the two halves of a write separately, to look at the folder between them.
TEST(DocStoreTest, PendingIsInvisibleUntilCommitted) {
  TempDir dir;
  DocStore store(dir.str());
  const auto id = base::Uuid::new_v4();
  auto pending = store.write_pending_doc_file(id, hmac_of(2), doc("body"));
  ASSERT_TRUE(pending);
  EXPECT_TRUE(fs::exists(pending->pending_path));
  EXPECT_EQ(test::mode_of(pending->pending_path), 0600u);
  EXPECT_EQ(*store.read_doc_file(id, hmac_of(2)), std::nullopt);
  ASSERT_TRUE(store.commit_pending_doc_file(*pending));
  EXPECT_EQ(*store.get_doc_file(id, hmac_of(2)), doc("body"));
  // The rename moved the pending file rather than copying it, so one name is left.
  EXPECT_EQ(names_in(dir.path / "documents").size(), 1u);

  // A pending file that is gone cannot be committed.
  auto gone = store.write_pending_doc_file(id, hmac_of(3), doc("x"));
  ASSERT_TRUE(gone);
  // Removing the file behind the store's back makes the rename fail for want of its source.
  fs::remove(gone->pending_path);
  EXPECT_EQ(store.commit_pending_doc_file(*gone).error().kind(), KsErrKind::DiskPathInvalid);
}

TEST(DocStoreTest, BodyIsSyncedBeforeTheRenameAndTheFolderAfterIt) {
  TempDir dir;
  DocStore store(dir.str());
  std::vector<std::pair<DurableStep, std::string>> steps;
  store.set_observer([&](DurableStep s, const std::string& p) { steps.emplace_back(s, p); });
  const auto id = base::Uuid::new_v4();
  ASSERT_TRUE(store.write_doc_file(id, hmac_of(4), doc("durable")));
  const std::string docs = documents_dir(dir.str());
  const std::string final_path = doc_file_path(dir.str(), id, hmac_of(4));
  // The first write into a new data directory reports the creation of the folder as a step too,
  // hence five.
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0], std::pair(DurableStep::CreateDir, docs));
  EXPECT_EQ(steps[1].first, DurableStep::WriteFile);
  EXPECT_TRUE(steps[1].second.ends_with(".pending"));
  // The sync must name the very pending file that was written; syncing another path would not
  // protect this body.
  EXPECT_EQ(steps[2], std::pair(DurableStep::SyncFile, steps[1].second));
  EXPECT_EQ(steps[3], std::pair(DurableStep::Rename, final_path));
  EXPECT_EQ(steps[4], std::pair(DurableStep::SyncDir, docs));

  steps.clear();  // the directory exists now
  ASSERT_TRUE(store.write_doc_file(id, hmac_of(5), doc("again")));
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].first, DurableStep::WriteFile);
}

// Bodies written to be flushed later: each is flushed exactly once, by its own flush or by the
// commit that renames it, and always before its rename; a flushed one is not flushed again.
TEST(DocStoreTest, ABodyWrittenToBeFlushedLaterIsFlushedOnceAndBeforeItsRename) {
  TempDir dir;
  DocStore store(dir.str());
  // Created before the observer is set, so that the recorded steps begin with the writes.
  ASSERT_TRUE(store.create_documents_dir());
  std::vector<std::pair<DurableStep, std::string>> steps;
  store.set_observer([&](DurableStep s, const std::string& p) { steps.emplace_back(s, p); });
  std::vector<PendingDocWrite> pending;
  std::vector<base::Uuid> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(base::Uuid::new_v4());
    auto p = store.write_pending_doc_file(ids.back(), hmac_of(static_cast<std::uint8_t>(10 + i)), doc("later " + std::to_string(i)),
                                          BodyFlush::Later);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->flushed);
    pending.push_back(std::move(*p));
  }
  // Four writes and no SyncFile: a write with BodyFlush::Later returns without reporting a sync.
  ASSERT_EQ(steps.size(), 4u);
  for (const auto& s : steps) EXPECT_EQ(s.first, DurableStep::WriteFile);

  // One flushed on its own (twice: the second does nothing), the rest by the batch's commit, and
  // the last by the commit of one.
  ASSERT_TRUE(store.flush_pending_doc_file(pending[0]));
  EXPECT_TRUE(pending[0].flushed);
  ASSERT_TRUE(store.flush_pending_doc_file(pending[0]));
  // The first of the three is already flushed and the other two are not, so one batch covers both
  // cases.
  auto batch = store.commit_pending_doc_files({&pending[0], &pending[1], &pending[2]});
  for (const auto& b : batch) EXPECT_TRUE(b.result && b.renamed);
  ASSERT_TRUE(store.commit_pending_doc_file(pending[3]));

  for (std::size_t i = 0; i < pending.size(); ++i) {
    // The index of the first matching step, or steps.size() when there is none.
    const auto at = [&](DurableStep step, const std::string& path) {
      return std::find(steps.begin(), steps.end(), std::pair(step, path)) - steps.begin();
    };
    EXPECT_EQ(std::count(steps.begin(), steps.end(),
                         std::pair(DurableStep::SyncFile, pending[i].pending_path)),
              1)
        << i;
    EXPECT_LT(at(DurableStep::SyncFile, pending[i].pending_path),
              at(DurableStep::Rename, pending[i].final_path))
        << i;
    // A missing rename would give steps.size() and pass the comparison above, so this proves that
    // the rename took place.
    EXPECT_LT(at(DurableStep::Rename, pending[i].final_path), static_cast<std::ptrdiff_t>(steps.size()));
    EXPECT_EQ(*store.get_doc_file(ids[i], hmac_of(static_cast<std::uint8_t>(10 + i))),
              doc("later " + std::to_string(i)));
  }
  EXPECT_EQ(names_in(dir.path / "documents").size(), 4u);
}

// Overwrites a stored file by hand to see how reading treats content that the store did not write.
TEST(DocStoreTest, ContentThatDoesNotDecodeIsUnexpected) {
  TempDir dir;
  DocStore store(dir.str());
  const auto id = base::Uuid::new_v4();
  ASSERT_TRUE(store.write_doc_file(id, hmac_of(6), doc("abc")));
  const std::string path = doc_file_path(dir.str(), id, hmac_of(6));
  const base::Bytes good = test::read_file(path);

  base::Bytes extra = good;
  extra.insert(extra.end(), {1, 2, 3});
  test::write_file(path, extra);
  EXPECT_EQ(*store.get_doc_file(id, hmac_of(6)), doc("abc"));  // bytes after the nonce ignored

  // An empty file has no length to read; the other claims a value of 255 bytes (ff) but only three
  // follow.
  for (const base::Bytes& bad : {base::Bytes{}, *base::from_hex("ff00000000000000616263")}) {
    test::write_file(path, bad);
    auto r = store.read_doc_file(id, hmac_of(6));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KsErrKind::Unexpected);
    EXPECT_TRUE(r.error().kind().unexpected_text()->starts_with("unexpected error at "));
  }
}

// `fresh` and `stale` stay in scope to the end, so both pending files are held during each
// clean-up.
TEST(DocStoreTest, RetainRemovesUnkeptVersionsKeepsEveryPendingFileAndSkipsOtherNames) {
  TempDir dir;
  DocStore store(dir.str());
  const auto a = base::Uuid::new_v4();
  const auto b = base::Uuid::new_v4();
  ASSERT_TRUE(store.write_doc_file(a, hmac_of(1), doc("a1")));
  // Two versions of one id, of which one is kept later: the clean-up has to match the whole pair,
  // not the id alone.
  ASSERT_TRUE(store.write_doc_file(a, hmac_of(2), doc("a2")));
  ASSERT_TRUE(store.write_doc_file(b, hmac_of(3), doc("b3")));
  auto fresh = store.write_pending_doc_file(b, hmac_of(4), doc("b4"));
  auto stale = store.write_pending_doc_file(b, hmac_of(5), doc("b5"));
  ASSERT_TRUE(fresh && stale);
  const std::time_t two_days_ago = std::time(nullptr) - 2 * 24 * 3600;
  const utimbuf old{two_days_ago, two_days_ago};
  // Backdated by two days so that a clean-up going by age would take this file and fail the test.
  ASSERT_EQ(::utime(stale->pending_path.c_str(), &old), 0);
  const fs::path docs = dir.path / "documents";
  test::write_file(docs / "notes.txt", base::as_bytes("x"));
  // The byte 0xff never occurs in valid UTF-8, so this name covers the skipping of names that are
  // not text.
  test::write_file(docs / "bad-\xff-name", base::as_bytes("x"));
  const std::string stale_name = fs::path(stale->pending_path).filename().string();
  const std::string fresh_name = fs::path(fresh->pending_path).filename().string();

  ASSERT_TRUE(store.retain_doc_files({{a, hmac_of(2)}}));
  // A pending file is kept however old: its write may still be under way in another process.
  auto expected = std::vector<std::string>{"bad-\xff-name", doc_file_name(a, hmac_of(2)),
                                           fresh_name, stale_name, "notes.txt"};
  // The ids are random, so the place of the names built from them is known only after sorting.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(docs), expected);

  // A second run with the same set changes nothing.
  ASSERT_TRUE(store.retain_doc_files({{a, hmac_of(2)}}));
  EXPECT_EQ(names_in(docs), expected);
  ASSERT_TRUE(store.retain_doc_files({}));
  EXPECT_FALSE(store.doc_file_exists(a, hmac_of(2)));
  EXPECT_TRUE(fs::exists(docs / fresh_name));
  EXPECT_TRUE(fs::exists(docs / stale_name));
}

// The first write has to create the folder, and finds its name in use by something that is not
// one.
TEST(DocStoreTest, APlainFileNamedDocumentsIsDiskPathTaken) {
  TempDir dir;
  test::write_file(dir.path / "documents", base::as_bytes("not a folder"));
  DocStore store(dir.str());
  EXPECT_EQ(store.write_doc_file(base::Uuid::new_v4(), hmac_of(1), doc("x")).error().kind(),
            KsErrKind::DiskPathTaken);
}

// A pending file goes once no live process holds it: its writer's own process dropped it, or the
// process that wrote it ended (here a child, killed, as a crash between write and rename ends
// it). One still held stays and is reported, and a failed store leaves no pending file at all.
TEST(DocStoreTest, RetainRemovesPendingFilesNoLiveWriterHolds) {
  TempDir dir;
  DocStore store(dir.str());
  const auto id = base::Uuid::new_v4();
  auto dropped = store.write_pending_doc_file(id, hmac_of(1), doc("dropped"));
  auto held = store.write_pending_doc_file(id, hmac_of(2), doc("held"));
  ASSERT_TRUE(dropped && held);
  const std::string dropped_path = dropped->pending_path;
  // Released before the fork below: a child inherits open descriptors, and its copy could keep
  // this file held.
  dropped->hold.reset();

  // A child writes one and is killed holding it; another holds one while the clean-up runs.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t killed = ::fork();
  if (killed == 0) {
    auto p = store.write_pending_doc_file(id, hmac_of(3), doc("killed"));
    // The byte tells the parent that the child's pending file exists and is held; without it the
    // clean-up could run too early.
    char c = p ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    // Leaves without running destructors or the rest of the test program in the child.
    std::_Exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  const fs::path docs = dir.path / "documents";
  // The dropped, the held and the child's pending file.
  EXPECT_EQ(names_in(docs).size(), 3u);
  bool live = false;
  ASSERT_TRUE(store.retain_doc_files({}, &live));
  EXPECT_TRUE(live);
  // The dropped one went; the held one and the child's stay while they are held.
  EXPECT_FALSE(fs::exists(dropped_path));
  EXPECT_EQ(names_in(docs).size(), 2u);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  // The child has been waited for, so its descriptors are closed. The flag is cleared first, so a
  // true afterwards comes from this run, on account of `held`.
  live = false;
  ASSERT_TRUE(store.retain_doc_files({}, &live));
  EXPECT_TRUE(live);
  EXPECT_EQ(names_in(docs), std::vector<std::string>{fs::path(held->pending_path).filename().string()});
  // Committed, it is a version like any other.
  ASSERT_TRUE(store.commit_pending_doc_file(*held));
  held->hold.reset();
  live = false;
  ASSERT_TRUE(store.retain_doc_files({{id, hmac_of(2)}}, &live));
  // After the rename no pending file is left to report, so the flag keeps the false set above.
  EXPECT_FALSE(live);
  EXPECT_EQ(names_in(docs), std::vector<std::string>{doc_file_name(id, hmac_of(2))});
  ::close(ready[0]);
  ::close(ready[1]);

  // A store that fails part-way (the file-size limit here) takes its pending file with it.
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the write past the limit fail with an
  // error that the store can handle.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = was;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The record takes 8 + 8192 + 8 + 12 = 8220 bytes, well over the limit of 1024, so the write
  // fails after the file has been created.
  auto failed = store.write_pending_doc_file(id, hmac_of(4), doc(std::string(8192, 'x')));
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(failed);
  EXPECT_EQ(names_in(docs), std::vector<std::string>{doc_file_name(id, hmac_of(2))});
}

}  // namespace
}  // namespace ks::core
