#include "ks/service/documents.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ks/core/ks.h"
#include "ks/core/test_support.h"
#include "ks/core/transactions.h"
#include "ks/model/document_content.h"
#include "ks/model/err_test_support.h"
#include "ks/model/meta_builders.h"
#include "ks/service/paths.h"
#include "ks/start/start.h"
#include "ks/tree/tree_keys.h"

namespace ks::service {
namespace {

namespace fs = std::filesystem;
namespace m = ks::model;
using base::Bytes;
using base::Uuid;
using ks::test_support::tag_of;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A core over a fresh data directory with a signed-in account whose root is synced; files are
// added as local changes.
class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::build({.workers = 1}));
    core_ = open_core(false);
    ASSERT_TRUE(core_);
    account_ = m::Account{"alice", "http://127.0.0.1:1", m::SecretKey::generate()};
    ASSERT_TRUE(core_->keychain.cache_account(account_));
    auto root = m::new_root_meta(account_);
    auto signed_root = m::sign_file_metadata_with_account(std::move(*root), account_);
    root_ = tree::signed_id(*signed_root);
    keys_[root_] = *tree::decrypt_user_access_key(
        m::meta_user_access_keys(tree::meta_of(*signed_root)).front(), account_);
    auto tx = core::rw_transaction(*core_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->table<core::kAccount>().set(account_));
    ASSERT_TRUE((*tx)->table<core::kBaseMetadata>().insert(root_, std::move(*signed_root)));
    ASSERT_TRUE(tx->commit());
  }

  std::optional<core::Ks> open_core(bool read_only) {
    core::Config c;
    c.writeable_path = tmp_.str();
    c.client_type = core::ClientType::Cli;
    c.read_only = read_only;
    auto k = start::init(c, *rt_);
    if (!k) return std::nullopt;
    return std::move(*k);
  }

  Uuid add(const Uuid& parent, std::string_view name, m::FileType type) {
    const Uuid id = Uuid::new_v4();
    keys_[id] = m::new_aes_key();
    auto meta = m::new_file_meta(id, keys_[id], m::account_public_key(account_), parent,
                                 keys_.at(parent), name, std::move(type), std::nullopt);
    put(std::move(*meta));
    return id;
  }
  Uuid add_doc(std::string_view name, std::optional<Uuid> parent = std::nullopt) {
    return add(parent.value_or(root_), name, m::file_type::Document{});
  }

  void put(m::Meta meta) {
    auto s = m::sign_file_metadata_with_account(std::move(meta), account_);
    auto tx = core::rw_transaction(*core_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->table<core::kLocalMetadata>().insert(tree::signed_id(*s), std::move(*s)));
    ASSERT_TRUE(tx->commit());
  }

  m::Meta meta(const Uuid& id) {
    auto tx = core::ro_transaction(*core_);
    const auto* local = tx->table<core::kLocalMetadata>().get(id);
    return tree::meta_of(local ? *local : *tx->table<core::kBaseMetadata>().get(id));
  }

  // Every event queued since the receiver was made.
  static std::vector<core::CoreEvent> drain(core::EventReceiver& rx) {
    std::vector<core::CoreEvent> out;
    while (auto e = rx.try_recv())  // the status subscriber's own StatusUpdated aside
      if (!std::holds_alternative<core::core_event::StatusUpdated>(*e)) out.push_back(std::move(*e));
    return out;
  }

  fs::path docs_dir() const { return tmp_.path / "documents"; }
  std::size_t stored_files() const {
    if (!fs::exists(docs_dir())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(docs_dir()), {}));
  }

  test::TempDir tmp_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::optional<core::Ks> core_;
  m::Account account_;
  Uuid root_;
  std::map<Uuid, m::AesKey> keys_;
};

TEST_F(DocumentsTest, NeverWrittenReadsEmptyWithoutTouchingTheStore) {
  const Uuid doc = add_doc("empty.md");
  for (bool activity : {true, false}) {
    auto r = read_document_with_hmac(*core_, doc, activity);
    ASSERT_TRUE(r) << base::debug_string(r.error());
    EXPECT_FALSE(r->hmac);
    EXPECT_TRUE(r->content.empty());
    EXPECT_TRUE(read_document(*core_, doc, activity)->empty());
  }
  EXPECT_FALSE(fs::exists(docs_dir()));
  EXPECT_FALSE(*core_->keychain.contains_key(doc));
}

TEST_F(DocumentsTest, WriteRecordsHmacAndSizeAndAnnouncesItself) {
  const Uuid doc = add_doc("notes.md");
  auto rx = core::subscribe(core_->events);
  const Bytes content = bytes_of(std::string(1000, 'n'));
  ASSERT_TRUE(write_document(*core_, doc, content));

  const m::Meta after = meta(doc);
  ASSERT_TRUE(m::meta_doc_hmac(after));
  EXPECT_EQ(*m::meta_doc_hmac(after), m::document_hmac(keys_.at(doc), content));
  auto stored = core_->docs.get_doc_file(doc, *m::meta_doc_hmac(after));
  ASSERT_TRUE(stored);
  // The size is that of the encrypted value: not the plaintext's, not the file's.
  EXPECT_EQ(m::meta_doc_size(after), stored->value.size());
  EXPECT_NE(stored->value.size(), content.size());

  auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            core::CoreEvent(core::core_event::DocumentWritten{doc, core::actor::User{}}));

  // Reading records nothing and announces nothing.
  auto read = read_document_with_hmac(*core_, doc, true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->content, content);
  EXPECT_EQ(read->hmac, m::meta_doc_hmac(after));
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_TRUE(core::ro_transaction(*core_)->table<core::kDocEvents>().get().empty());
}

// A new document made with its content: folders on the way, the document naming its body, both
// announced; a document that exists by then gets the content instead. What the up-front check
// refuses, the creation refuses alike, and neither leaves metadata, a body or an event behind.
TEST_F(DocumentsTest, ADocumentCreatedAtAPathHoldsItsFirstContent) {
  {
    auto tx = core::rw_transaction(*core_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->table<core::kRoot>().set(root_));
    ASSERT_TRUE(tx->commit());
  }
  const Uuid taken_doc = add_doc("doc.md");
  add(root_, "box", m::file_type::Folder{});
  auto rx = core::subscribe(core_->events);

  ASSERT_TRUE(check_creatable_at_path(*core_, "/a/b/new.md"));
  auto made = create_document_at_path(*core_, "/a/b/new.md", bytes_of("first"));
  ASSERT_TRUE(made) << base::debug_string(made.error());
  EXPECT_EQ(made->name, "new.md");
  EXPECT_EQ(get_by_path(*core_, "/a/b/new.md")->id, made->id);
  EXPECT_EQ(get_by_path(*core_, "/a/b")->file_type, m::FileType{m::file_type::Folder{}});
  EXPECT_EQ(*read_document(*core_, made->id, false), bytes_of("first"));
  EXPECT_TRUE(m::meta_doc_hmac(meta(made->id)));
  EXPECT_EQ(stored_files(), 1u);  // the body, no pending file
  EXPECT_EQ(drain(rx), (std::vector<core::CoreEvent>{
                           core::core_event::MetadataChanged{core::actor::User{}},
                           core::core_event::DocumentWritten{made->id, core::actor::User{}}}));

  auto again = create_document_at_path(*core_, "doc.md", bytes_of("second"));
  ASSERT_TRUE(again) << base::debug_string(again.error());
  EXPECT_EQ(again->id, taken_doc);
  EXPECT_EQ(*read_document(*core_, taken_doc, false), bytes_of("second"));
  EXPECT_EQ(stored_files(), 2u);  // the new body of doc.md; the unnamed one went
  drain(rx);

  struct Refusal {
    std::string path;
    KsErrTag tag;
  };
  const std::vector<Refusal> refusals = {
      {"a//c.md", KsErrTag::PathContainsEmptyFileName},
      {"/doc.md/under.md", KsErrTag::Validation},  // a document on the way
      {"/box", KsErrTag::Validation},              // a folder where the document would go
      {"/a/..", KsErrTag::FileNameInvalid},
  };
  auto local_before = core::ro_transaction(*core_)->table<core::kLocalMetadata>().get();
  for (const auto& r : refusals) {
    EXPECT_EQ(tag_of(check_creatable_at_path(*core_, r.path)), r.tag) << r.path;
    EXPECT_EQ(tag_of(create_document_at_path(*core_, r.path, bytes_of("lost?"))), r.tag) << r.path;
    EXPECT_EQ(stored_files(), 2u) << r.path;
  }
  EXPECT_EQ(tag_of(create_document_at_path(*core_, "/a/", bytes_of("x"))),
            KsErrTag::FileNotDocument);
  EXPECT_EQ(core::ro_transaction(*core_)->table<core::kLocalMetadata>().get(), local_before);
  EXPECT_TRUE(drain(rx).empty());
}

struct RunResult {
  int status;
  std::string output;
};

RunResult run_python_check(const nlohmann::json& cases) {
  const char* src = std::getenv("KS_SOURCE_DIR");
  const fs::path script =
      fs::path(src ? src : KS_SOURCE_DIR) / "libs/ks/service/documents_crosscheck.py";
  const fs::path input =
      fs::temp_directory_path() / ("ks_documents_" + std::to_string(::getpid()) + ".json");
  std::ofstream(input) << cases.dump();
  const std::string cmd =
      "/usr/bin/python3 '" + script.string() + "' '" + input.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), &::pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  const int status = ::pclose(p.release());
  fs::remove(input);
  return {status, out};
}

TEST_F(DocumentsTest, StoredBodiesReadBackWithAnIndependentImplementation) {
  Bytes binary(3000, 'b');
  binary[10] = 0;
  const struct {
    std::string name;
    Bytes content;
    std::string level;
  } cases[] = {{"empty.txt", {}, "stored"},
               {"short.md", bytes_of("hello, world\n"), "stored"},
               {"long.md", bytes_of(std::string(20000, 'x') + "end"), "compressed"},
               {"photo.png", binary, "stored"}};
  nlohmann::json input = nlohmann::json::array();
  for (const auto& c : cases) {
    const Uuid doc = add_doc(c.name);
    ASSERT_TRUE(write_document(*core_, doc, c.content));
    const m::Meta after = meta(doc);
    const m::Hmac hmac = *m::meta_doc_hmac(after);
    input.push_back({{"path", core::doc_file_path(tmp_.str(), doc, hmac)},
                     {"id", doc.to_string()},
                     {"key_hex", base::to_hex(keys_.at(doc))},
                     {"hmac_hex", base::to_hex(hmac)},
                     {"content_hex", base::to_hex(c.content)},
                     {"doc_size", *m::meta_doc_size(after)},
                     {"level", c.level}});
  }
  auto r = run_python_check(input);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "ok 4\n");
}

TEST_F(DocumentsTest, LinksFoldersAndDeletedFiles) {
  const Uuid folder = add(root_, "folder", m::file_type::Folder{});
  const Uuid doc = add_doc("target.md");
  const Uuid inside = add_doc("inside.md", folder);
  ASSERT_TRUE(write_document(*core_, inside, bytes_of("kept")));
  ASSERT_TRUE(write_document(*core_, doc, bytes_of("target")));

  // Links to one's own files break the tree rules, so no write validates once they are in the
  // tree; what is checked below is refused before anything is staged. (A write through a valid
  // link, to a file another user shares, needs sharing.)
  const Uuid link = add(root_, "link", m::file_type::Link{doc});
  const Uuid link_to_folder = add(root_, "link2", m::file_type::Link{folder});
  const Uuid link_to_link = add(root_, "link3", m::file_type::Link{link});
  const m::Meta link_before = meta(link);
  EXPECT_FALSE(write_document(*core_, link, bytes_of("via link")));
  EXPECT_EQ(*read_document(*core_, doc, false), bytes_of("target"));
  EXPECT_EQ(meta(link), link_before);

  m::Meta deleted = meta(folder);
  m::meta_is_deleted(deleted) = true;
  put(deleted);

  const struct {
    const char* what;
    Uuid id;
    KsErrTag read;
    std::optional<KsErrTag> write;
  } cases[] = {
      {"folder", folder, KsErrKind::FileNotDocument, KsErrKind::FileNotDocument},
      {"link", link, KsErrKind::FileNotDocument, std::nullopt},
      {"link to a folder", link_to_folder, KsErrKind::FileNotDocument, KsErrKind::FileNotDocument},
      {"link to a link", link_to_link, KsErrKind::FileNotDocument, KsErrKind::FileNotDocument},
      {"inside a deleted folder", inside, KsErrKind::FileNonexistent, std::nullopt},
      {"unknown id", Uuid::new_v4(), KsErrKind::FileNonexistent, KsErrKind::FileNonexistent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_document(*core_, c.id, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.read);
    if (c.write) {
      auto w = write_document(*core_, c.id, bytes_of("x"));
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().kind(), *c.write);
    }
  }
}

TEST_F(DocumentsTest, SafeWriteOnlyOverTheVersionThatWasRead) {
  const Uuid fresh = add_doc("fresh.md");
  const Uuid written = add_doc("written.md");
  ASSERT_TRUE(write_document(*core_, written, bytes_of("v1")));
  const m::Hmac v1 = *m::meta_doc_hmac(meta(written));
  m::Hmac other = v1;
  other[31] ^= 1;

  const struct {
    const char* what;
    Uuid id;
    std::optional<m::Hmac> old_hmac;
  } refused[] = {{"none over a written document", written, std::nullopt},
                 {"an HMAC over a never written one", fresh, v1},
                 {"another HMAC", written, other}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const m::Meta before = meta(c.id);
    auto r = safe_write(*core_, c.id, c.old_hmac, bytes_of("refused"), core::actor::User{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KsErrKind::ReReadRequired);
    EXPECT_EQ(meta(c.id), before);
  }

  auto first = safe_write(*core_, fresh, std::nullopt, bytes_of("first"), core::actor::Sync{});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, m::document_hmac(keys_.at(fresh), bytes_of("first")));

  auto read = read_document_with_hmac(*core_, written, false);
  auto rx = core::subscribe(core_->events);
  auto second = safe_write(*core_, written, read->hmac, bytes_of("v2"), core::actor::Sync{});
  ASSERT_TRUE(second);
  EXPECT_EQ(drain(rx), (std::vector<core::CoreEvent>{
                           core::core_event::DocumentWritten{written, core::actor::Sync{}}}));
  // The HMAC the first writer read is stale now.
  auto stale = safe_write(*core_, written, read->hmac, bytes_of("v3"), core::actor::User{});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), KsErrKind::ReReadRequired);
  EXPECT_EQ(*read_document(*core_, written, false), bytes_of("v2"));
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(DocumentsTest, WriteFromBaseWritesOnlyWhatChanged) {
  const Uuid doc = add_doc("notes.md");
  // Never written, empty base: the new content is written as it is.
  auto first = write_from_base(*core_, doc, {}, bytes_of("one"), core::actor::User{});
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->merged);
  EXPECT_EQ(first->hmac, m::document_hmac(keys_.at(doc), bytes_of("one")));

  // Someone else wrote "two" since the caller read "one".
  ASSERT_TRUE(write_document(*core_, doc, bytes_of("two")));
  const m::Hmac two = *m::meta_doc_hmac(meta(doc));
  auto rx = core::subscribe(core_->events);
  const struct {
    const char* what;
    Bytes base, next;
  } untouched[] = {{"new equals base", bytes_of("one"), bytes_of("one")},
                   {"new equals the stored version", bytes_of("one"), bytes_of("two")}};
  for (const auto& c : untouched) {
    SCOPED_TRACE(c.what);
    auto r = write_from_base(*core_, doc, c.base, c.next, core::actor::User{});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hmac, two);
    EXPECT_FALSE(r->merged);
  }
  EXPECT_TRUE(drain(rx).empty());

  // Stored equals base: plain write.
  auto plain =
      write_from_base(*core_, doc, bytes_of("two"), bytes_of("three"), core::actor::User{});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->merged);
  EXPECT_EQ(*read_document(*core_, doc, false), bytes_of("three"));

  // All three differ and the versions cannot be merged: refused, nothing written.
  const Uuid photo = add_doc("photo.png");
  ASSERT_TRUE(write_document(*core_, photo, bytes_of("remote")));
  const m::Meta before = meta(photo);
  auto refused =
      write_from_base(*core_, photo, bytes_of("base"), bytes_of("local"), core::actor::User{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), KsErrKind::ReReadRequired);
  EXPECT_EQ(meta(photo), before);

  // A stale write of a text document merges with what another writer stored meanwhile.
  ASSERT_TRUE(write_document(*core_, doc, bytes_of("a b C")));
  auto merged =
      write_from_base(*core_, doc, bytes_of("a b c"), bytes_of("A b c"), core::actor::User{});
  ASSERT_TRUE(merged) << base::debug_string(merged.error());
  EXPECT_TRUE(merged->merged);
  EXPECT_EQ(*read_document(*core_, doc, false), bytes_of("A b C"));

  const Uuid link = add(root_, "link.md", m::file_type::Link{doc});
  auto via_link = write_from_base(*core_, link, {}, bytes_of("x"), core::actor::User{});
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().kind(), KsErrKind::FileNotDocument);
}

TEST_F(DocumentsTest, AStoredBodyOfAnotherVersionIsRefused) {
  const Uuid doc = add_doc("notes.md");
  ASSERT_TRUE(write_document(*core_, doc, bytes_of("the real one")));
  const m::Hmac hmac = *m::meta_doc_hmac(meta(doc));
  // A body that authenticates under the file key but holds other content, filed under the name.
  auto other = m::encrypt_document(keys_.at(doc), bytes_of("something else"));
  ASSERT_TRUE(core_->docs.write_doc_file(doc, hmac, other->body));
  auto r = read_document(*core_, doc, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KsErrKind::crypto(CryptoError::HmacVerification));
}

// A write that fails anywhere after its body reached the disk leaves the version the metadata
// names readable, byte for byte, in this handle and in one opened afresh on the directory.
TEST_F(DocumentsTest, AFailedWriteLeavesThePreviousContentReadable) {
  const Bytes old_content = bytes_of(std::string(3000, 'o') + "\nthe previous version\n");
  const Bytes next_content = bytes_of(std::string(3000, 'n') + "\nthe refused version\n");

  const struct {
    const char* what;
    // Breaks the next write of `doc`.
    std::function<void(const Uuid& doc)> set_up;
    KsErrTag error;
    bool new_body_stays;
  } cases[] = {
      {"the new version's file name is taken by a folder",
       [&](const Uuid& doc) {
         // The rename inside the write transaction fails, after the pending body was written.
         const fs::path squat =
             core::doc_file_path(tmp_.str(), doc, m::document_hmac(keys_.at(doc), next_content));
         fs::create_directories(squat / "occupied");
       },
       KsErrKind::Unexpected, false},
      {"the tree with the write staged breaks a rule",
       [&](const Uuid& doc) {
         // A link to one's own file is refused by validation, which runs after the new body was
         // moved to its final name.
         add(root_, "own link", m::file_type::Link{doc});
       },
       KsErrKind::Validation, true},
  };

  std::vector<std::pair<Uuid, m::Meta>> written;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Uuid doc = add_doc(std::string(c.what) + ".md");
    ASSERT_TRUE(write_document(*core_, doc, old_content));
    const m::Meta before = meta(doc);
    const m::Hmac old_hmac = *m::meta_doc_hmac(before);
    const std::uint64_t old_size = *m::meta_doc_size(before);
    c.set_up(doc);

    auto rx = core::subscribe(core_->events);
    auto w = write_document(*core_, doc, next_content);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), c.error) << base::debug_string(w.error());
    auto s = safe_write(*core_, doc, old_hmac, next_content, core::actor::User{});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), w.error().kind()) << base::debug_string(s.error());
    EXPECT_TRUE(drain(rx).empty());

    const m::Meta after = meta(doc);
    EXPECT_EQ(m::meta_doc_hmac(after), old_hmac);
    EXPECT_EQ(m::meta_doc_size(after), old_size);
    EXPECT_EQ(after, before);
    auto read = read_document_with_hmac(*core_, doc, true);
    ASSERT_TRUE(read) << base::debug_string(read.error());
    EXPECT_EQ(read->hmac, old_hmac);
    EXPECT_EQ(read->content, old_content);
    // Left where the rename put it, named by nothing.
    EXPECT_EQ(fs::is_regular_file(core::doc_file_path(
                  tmp_.str(), doc, m::document_hmac(keys_.at(doc), next_content))),
              c.new_body_stays);
    written.emplace_back(doc, before);
  }

  // Nothing of the refused writes reached the database's log.
  auto reopened = open_core(false);
  ASSERT_TRUE(reopened);
  for (const auto& [doc, before] : written) {
    auto read = read_document_with_hmac(*reopened, doc, false);
    ASSERT_TRUE(read) << base::debug_string(read.error());
    EXPECT_EQ(read->hmac, m::meta_doc_hmac(before));
    EXPECT_EQ(read->content, old_content);
  }
}

// Two handles on one directory, as two processes would have: each sees the other's commits once
// a write transaction of its own has caught up. A read whose body is missing catches up once and
// only then goes to the server.
TEST_F(DocumentsTest, AMissingBodyIsLookedForAgainAfterCatchingUpThenFetched) {
  const Uuid doc = add_doc("shared.md");
  ASSERT_TRUE(write_document(*core_, doc, bytes_of("v1")));
  auto other = open_core(false);  // replays everything so far
  ASSERT_TRUE(other);
  ASSERT_EQ(*read_document(*other, doc, false), bytes_of("v1"));

  ASSERT_TRUE(write_document(*core_, doc, bytes_of("v2")));
  const m::Hmac v1 = m::document_hmac(keys_.at(doc), bytes_of("v1"));
  const m::Hmac v2 = *m::meta_doc_hmac(meta(doc));
  // `other` still reads the version its metadata names while that body is there.
  auto stale = read_document_with_hmac(*other, doc, false);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->hmac, v1);
  EXPECT_EQ(stale->content, bytes_of("v1"));

  // Without it, the catch-up brings in v2, whose body is here: no fetch (the account's server
  // does not exist, so a fetch would fail).
  ASSERT_TRUE(core_->docs.delete_doc_file(doc, v1));
  auto rx = core::subscribe(other->events);
  auto fresh = read_document_with_hmac(*other, doc, false);
  ASSERT_TRUE(fresh) << base::debug_string(fresh.error());
  EXPECT_EQ(fresh->hmac, v2);
  EXPECT_EQ(fresh->content, bytes_of("v2"));

  // Still missing after the catch-up: the server is asked, once.
  ASSERT_TRUE(core_->docs.delete_doc_file(doc, v2));
  auto missing = read_document(*other, doc, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), KsErrKind::ServerUnreachable);
  // The catch-ups announce what they took in; of the fetch only its start was announced.
  std::vector<core::CoreEvent> progress;
  for (auto& e : drain(rx))
    if (std::holds_alternative<core::core_event::Sync>(e)) progress.push_back(std::move(e));
  EXPECT_EQ(progress, (std::vector<core::CoreEvent>{core::core_event::Sync{
                          core::sync_increment::PullingDocument{doc, true}}}));
}

// Content search reads from plain threads, many at once. The catch-up of a read whose body is
// missing takes the write side only after its read side is released, so readers of other
// documents and of the same one neither block each other for good nor see a half state.
TEST_F(DocumentsTest, ReadsFromManyThreadsAtOnce) {
  const Uuid stored = add_doc("stored.md");
  const Uuid missing = add_doc("missing.md");
  const Bytes content = bytes_of(std::string(4000, 's'));
  ASSERT_TRUE(write_document(*core_, stored, content));
  ASSERT_TRUE(write_document(*core_, missing, bytes_of("gone")));
  ASSERT_TRUE(core_->docs.delete_doc_file(missing, *m::meta_doc_hmac(meta(missing))));

  constexpr int kThreads = 4;
  constexpr int kReads = 10;
  std::vector<std::vector<std::string>> faults(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReads; ++i) {
        const bool want_missing = (i + t) % 3 == 0;
        auto r = read_document(*core_, want_missing ? missing : stored, t % 2 == 0);
        if (want_missing && (r || r.error().kind() != KsErrKind::ServerUnreachable))
          faults[t].push_back(r ? "read a missing body" : base::debug_string(r.error()));
        if (!want_missing && (!r || *r != content))
          faults[t].push_back(r ? "other content" : base::debug_string(r.error()));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(faults[t].empty()) << faults[t].front();
  EXPECT_FALSE(core_->docs.doc_file_exists(missing, *m::meta_doc_hmac(meta(missing))));
}

}  // namespace
}  // namespace ks::service
