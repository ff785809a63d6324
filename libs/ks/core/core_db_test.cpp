#include "ks/core/core_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "ks/core/test_support.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/tree_test_fixture.h"
#include "tallydb/tables_cache.h"
#include "ks/encoding/fixed.h"
#include "ks/model/digest.h"
#include "tallydb/views/diff.h"

namespace ks::core {
namespace {

namespace fs = std::filesystem;
namespace m = ks::model;
using test::TempDir;

m::SignedMeta sample_meta(const base::Uuid& id, const m::PublicKey& owner, std::int64_t ts) {
  m::MetaV2 v;
  v.id = id;
  v.file_type = m::file_type::Folder{};
  v.parent = id;
  v.name = m::SecretFileName{{*base::from_hex("aabb"), *base::from_hex("0c")}, m::Hmac{}};
  v.owner = owner;
  v.folder_access_key = {*base::from_hex("0304"), *base::from_hex("05")};
  return m::SignedMeta{{m::Meta{v}, ts}, base::Bytes(64, 0x5A), owner};
}

// A log of the previous engine: the stamp, then (table id, big-endian length, body) records with
// bodies in the fixed-width encoding.
struct LegacyLog {
  base::Bytes bytes{1, 0};
  template <class T>
  LegacyLog& add(std::uint8_t table, const T& change) {
    return raw(table, encoding::encode_fixed(change));
  }
  LegacyLog& raw(std::uint8_t table, const base::Bytes& body) {
    bytes.push_back(table);
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<std::uint8_t>(n >> s));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return *this;
  }
};

struct Previous {
  m::Account account{"alice", "http://127.0.0.1:9", m::SecretKey::generate()};
  base::Uuid root = base::Uuid::new_v4();
  base::Uuid other = base::Uuid::new_v4();
  base::Uuid client = base::Uuid::new_v4();
  m::PublicKey pk = m::account_public_key(account);

  LegacyLog log(bool with_account) const {
    using LookupMeta = tallydb::LookupDiff<base::Uuid, m::SignedMeta>;
    using LookupName = tallydb::LookupDiff<m::PublicKey, std::string>;
    using Events = tallydb::ListDiff<DocEvent>;
    using Ids = tallydb::ListDiff<base::Uuid>;
    LegacyLog l;
    l.raw(0, {});  // a bare header, skipped
    if (with_account) l.add(1, std::optional<m::Account>(account));
    l.add(2, std::optional<std::int64_t>(1700000000000))
        .add(3, std::optional<base::Uuid>(root))
        .add(4, LookupMeta{tallydb::LookupInsert<base::Uuid, m::SignedMeta>{
                    root, sample_meta(root, pk, 1)}})
        .add(5, LookupMeta{tallydb::LookupInsert<base::Uuid, m::SignedMeta>{
                    root, sample_meta(root, pk, 2)}})
        .add(5, LookupMeta{tallydb::LookupInsert<base::Uuid, m::SignedMeta>{
                    other, sample_meta(other, pk, 3)}})
        .add(5, LookupMeta{tallydb::LookupRemove<base::Uuid>{other}})
        .add(6, LookupName{tallydb::LookupInsert<m::PublicKey, std::string>{pk, "alice"}})
        .add(7, Events{tallydb::ListPush<DocEvent>{core::doc_event::Write{root, 5}}})
        .add(7, Events{tallydb::ListInsert<DocEvent>{0, core::doc_event::Read{root, 4}}})
        .add(7, Events{tallydb::ListRemove{9}})  // beyond the end: left out
        .add(8, std::optional<base::Uuid>(client))
        .add(9, Ids{tallydb::ListPush<base::Uuid>{other}})
        .add(9, Ids{tallydb::ListPush<base::Uuid>{root}})
        .add(9, Ids{tallydb::ListRemove{0}})
        .add(10, std::optional<std::int64_t>(-3))
        .raw(42, {1, 2, 3});  // no such table: left out
    return l;
  }
};

// The folders' children, the live links to files and the documents' attachments folders, as the
// local view over the tables finds them from their terms, next to what a pass over the same files
// in tables without terms finds.
void expect_terms_answer_as_a_pass(CoreV5& db, const std::string& name) {
  tree::testing::PlainMetaTable base, local;
  for (const auto& [id, v] : db.table<kBaseMetadata>().get()) (void)base.insert(id, v);
  for (const auto& [id, v] : db.table<kLocalMetadata>().get()) (void)local.insert(id, v);
  auto plain = tree::CachingTree(tree::stage(tree::CoreTree(&base), tree::CoreTree(&local)));
  auto indexed = tree::CachingTree(tree::stage(tree::CoreTree(&db.table<kBaseMetadata>()),
                                               tree::CoreTree(&db.table<kLocalMetadata>())));
  const auto sorted = [](std::vector<base::Uuid> v) {
    std::sort(v.begin(), v.end(),
              [](const base::Uuid& a, const base::Uuid& b) { return a.bytes < b.bytes; });
    return v;
  };
  std::size_t folders = 0;
  for (const auto& id : plain.tree_ids()) {
    auto want = tree::children(plain, id);
    auto got = tree::children(indexed, id);
    ASSERT_TRUE(want && got) << name;
    EXPECT_EQ(sorted(*got), sorted(*want)) << name;
    if (!want->empty()) ++folders;
    auto link_want = tree::linked_by(plain, id);
    auto link_got = tree::linked_by(indexed, id);
    ASSERT_TRUE(link_want && link_got) << name;
    EXPECT_EQ(*link_got, *link_want) << name;
  }
  EXPECT_GT(folders, 3u) << name;
  EXPECT_FALSE(indexed.caches().children_whole) << name << ": no pass over the tree";
  EXPECT_FALSE(indexed.caches().links) << name;
}

std::uint64_t log_size(const fs::path& dir) {
  return fs::file_size(dir / "CoreV5" / "db.0.log");
}

TEST(CoreDb, EmptyDataDirectoryGetsAnEmptyPrivateDatabase) {
  TempDir tmp;
  const fs::path dir = tmp.path / "data" / "cli";
  auto db = open_core_db(dir.string());
  ASSERT_TRUE(db) << base::debug_string(db.error());
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_EQ(test::mode_of(tmp.path / "data"), 0700u);
  EXPECT_FALSE(db->table<kAccount>().get());
  EXPECT_TRUE(db->table<kBaseMetadata>().get().empty());
  EXPECT_EQ(db->last_modified(), 0u);
}

TEST(CoreDb, MigratesThePreviousDatabaseOnceInOneRecord) {
  TempDir tmp;
  const Previous prev;
  test::write_file(tmp.path / "CoreV4.db", prev.log(true).bytes);
  {
    auto db = open_core_db(tmp.str());
    ASSERT_TRUE(db) << base::debug_string(db.error());
    EXPECT_FALSE(fs::exists(tmp.path / "CoreV4.db"));
  }
  auto db = open_core_db(tmp.str());  // everything came from the log
  ASSERT_TRUE(db);
  EXPECT_EQ(db->table<kAccount>().get(), prev.account);
  EXPECT_EQ(db->table<kLastSynced>().get(), 1700000000000);
  EXPECT_EQ(db->table<kRoot>().get(), prev.root);
  ASSERT_EQ(db->table<kLocalMetadata>().get().size(), 1u);
  EXPECT_TRUE(*db->table<kLocalMetadata>().get(prev.root) == sample_meta(prev.root, prev.pk, 1));
  ASSERT_EQ(db->table<kBaseMetadata>().get().size(), 1u);
  EXPECT_TRUE(*db->table<kBaseMetadata>().get(prev.root) == sample_meta(prev.root, prev.pk, 2));
  EXPECT_EQ(*db->table<kUsernames>().get(prev.pk), "alice");
  EXPECT_EQ(db->table<kDocEvents>().get(),
            (std::vector<DocEvent>{core::doc_event::Read{prev.root, 4},
                                   core::doc_event::Write{prev.root, 5}}));
  EXPECT_EQ(db->table<kClientId>().get(), prev.client);
  EXPECT_EQ(db->table<kIdList8>().get(), std::vector<base::Uuid>{prev.root});
  EXPECT_EQ(db->table<kLastExtractedPanic>().get(), -3);
  EXPECT_TRUE(db->table<kIdList10>().get().empty());
  // One record: every copied table carries the same sequence number.
  const std::uint64_t seq = db->table<kAccount>().last_modified();
  EXPECT_GT(seq, 0u);
  for (std::size_t t = 0; t < 10; ++t) EXPECT_EQ(db->view(t).last_modified(), seq) << t;
  EXPECT_EQ(db->view(kIdList10).last_modified(), 0u);

  // With an account stored, a previous database that shows up again is not looked at.
  const Previous later;
  test::write_file(tmp.path / "CoreV4.db", later.log(true).bytes);
  const auto before = log_size(tmp.path);
  ASSERT_TRUE(open_core_db(tmp.str()));
  EXPECT_TRUE(fs::exists(tmp.path / "CoreV4.db"));
  EXPECT_EQ(log_size(tmp.path), before);
}

TEST(CoreDb, OldestFormWithoutAccountIsCopiedAndRemoved) {
  TempDir tmp;
  const Previous prev;
  base::Bytes unstamped = prev.log(false).bytes;
  unstamped.erase(unstamped.begin(), unstamped.begin() + 2);
  test::write_file(tmp.path / "CoreV4", unstamped);
  auto db = open_core_db(tmp.str());
  ASSERT_TRUE(db) << base::debug_string(db.error());
  EXPECT_FALSE(db->table<kAccount>().get());
  EXPECT_EQ(db->table<kRoot>().get(), prev.root);
  EXPECT_FALSE(fs::exists(tmp.path / "CoreV4"));
  EXPECT_FALSE(fs::exists(tmp.path / "CoreV4.db"));
}

// A previous database that cannot be read is moved aside once, with a warning, rather than
// standing in front of every command; one that may read next time (it is locked) stays.
TEST(CoreDb, AnUnreadablePreviousDatabaseIsMovedAside) {
  const Previous prev;
  LegacyLog broken = prev.log(true);
  broken.raw(3, {7});  // an option tag of 7 does not decode
  const std::vector<std::pair<std::string_view, base::Bytes>> garbage = {
      {"one byte", {1}},
      {"unknown format version", {2, 0, 1, 2, 3}},
      {"a record that does not decode", broken.bytes},
  };
  for (const auto& [name, bytes] : garbage) {
    TempDir tmp;
    const fs::path old = tmp.path / "CoreV4.db";
    test::write_file(old, bytes);
    test::write_file(tmp.path / "CoreV4.db.unreadable", base::Bytes{9});  // from an earlier time
    auto db = open_core_db(tmp.str());
    ASSERT_TRUE(db) << name << ": " << db.error().describe();
    EXPECT_FALSE(db->table<kAccount>().get()) << name;
    EXPECT_FALSE(fs::exists(old)) << name;
    EXPECT_EQ(test::read_file(tmp.path / "CoreV4.db.unreadable.1"), bytes) << name;
    EXPECT_EQ(test::read_file(tmp.path / "CoreV4.db.unreadable"), base::Bytes{9}) << name;
    EXPECT_EQ(log_size(tmp.path), 0u) << name << ": nothing was migrated";
  }

  TempDir tmp;
  test::write_file(tmp.path / "CoreV4.db", prev.log(true).bytes);
  {
    const int held = ::open((tmp.path / "CoreV4.db").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto db = open_core_db(tmp.str());
    ::close(held);
    ASSERT_FALSE(db);
    EXPECT_TRUE(std::holds_alternative<core::open_error::Legacy>(db.error().kind));
    EXPECT_NE(db.error().describe().find((tmp.path / "CoreV4.db").string()), std::string::npos)
        << db.error().describe();
    EXPECT_TRUE(fs::exists(tmp.path / "CoreV4.db"));
  }
  auto again = open_core_db(tmp.str());
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(again->table<kAccount>().get(), prev.account);
}

TEST(CoreDb, ReadOnlyOpenCreatesNothingAndRefusesWrites) {
  TempDir tmp;
  auto missing = open_core_db_read_only((tmp.path / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(tmp.path / "none"));

  ASSERT_TRUE(open_core_db(tmp.str()));
  auto db = open_core_db_read_only(tmp.str());
  ASSERT_TRUE(db);
  auto tx = db->begin_transaction();
  ASSERT_FALSE(tx);
  EXPECT_TRUE(tx.error().is<tallydb::db_error::ReadOnly>());
}

// The fingerprint of table_rows over the log of testdata/log_v1_cache, taken when it was made.
constexpr std::string_view kLogV1Fingerprint =
    "a9eb681d1b593c9ad39798788b164408bde3ea32c2e99771687b371883a4adaa";
constexpr std::size_t kLogV1BaseFiles = 72;  // the root, a folder and 70 files

// What an open read: every record of the two trees, sorted, then the root, the last sync and
// the log's sequence number.
std::vector<std::string> table_rows(const CoreV5& db) {
  std::vector<std::string> out;
  for (const auto* t : {&db.table<kBaseMetadata>(), &db.table<kLocalMetadata>()}) {
    std::vector<std::string> rows;
    for (const auto& [k, v] : t->get()) rows.push_back(k.to_string() + base::debug_string(v));
    std::sort(rows.begin(), rows.end());
    out.insert(out.end(), rows.begin(), rows.end());
    out.push_back("|");
  }
  out.push_back(base::debug_string(db.table<kRoot>().get()));
  out.push_back(std::to_string(db.table<kLastSynced>().get().value_or(0)));
  out.push_back(std::to_string(db.log().seq()));
  return out;
}

// The tables' cache stands in for the log's history and never changes what an open reads: with
// it present, deleted, damaged or torn, the core's tables are those of the log.
TEST(CoreDb, OpensTheSameTablesWithTheCachePresentDeletedOrDamaged) {
  TempDir dir;
  tree::testing::TreeFixture fx;
  auto& alice = fx.user("alice");
  const fs::path db_dir = dir.path / kCoreDbDirName;
  const fs::path cache = db_dir / tallydb::kTablesCacheName;
  auto commit = [&](const std::function<void(CoreV5&)>& change) {
    test::commit_on_own_open(dir.str(), change);
  };
  std::vector<base::Uuid> folders;
  commit([&](CoreV5& db) {
    (void)db.table<kAccount>().set(alice.account);
    (void)db.table<kRoot>().set(alice.root);
    (void)db.table<kBaseMetadata>().insert(alice.root, *fx.base.get(alice.root));
    for (int f = 0; f < 10; ++f)
      folders.push_back(fx.add(alice.root, "f" + std::to_string(f), m::file_type::Folder{}));
    for (int i = 0; i < 500; ++i)
      fx.add(folders[static_cast<std::size_t>(i) % folders.size()], "n" + std::to_string(i),
             m::file_type::Document{});
    fx.add(folders[0], "link", m::file_type::Link{folders[1]});
    for (const auto& [id, v] : fx.base.get()) (void)db.table<kBaseMetadata>().insert(id, v);
  });
  ASSERT_TRUE(open_core_db(dir.str()));  // writes the cache: the log is past the threshold
  ASSERT_TRUE(fs::exists(cache));
  const base::Bytes sound_cache = test::read_file(cache);
  // A tail behind the cache, written by another open: a local change, a removal, a new file, a
  // file moved to another folder by a local change and a link moved to another target.
  commit([&](CoreV5& db) {
    auto id = fx.add(alice.root, "late", m::file_type::Folder{}, nullptr, true);
    (void)db.table<kLocalMetadata>().insert(id, *fx.local.get(id));
    (void)db.table<kBaseMetadata>().remove(db.table<kBaseMetadata>().keys().front() == alice.root
                                               ? db.table<kBaseMetadata>().keys().back()
                                               : db.table<kBaseMetadata>().keys().front());
    for (const auto& [fid, v] : fx.base.get()) {
      const m::Meta& meta = tree::meta_of(v);
      if (tree::is_root(meta) || !db.table<kBaseMetadata>().get(fid)) continue;
      if (m::as_link(meta_file_type(meta))) {
        fx.change(fid, [&](m::Meta& l) { meta_file_type(l) = m::file_type::Link{folders[2]}; },
                  nullptr, true);
      } else if (meta_parent(meta) == folders[3]) {
        fx.change(fid, [&](m::Meta& d) { meta_parent(d) = id; }, nullptr, true);
      } else {
        continue;
      }
      (void)db.table<kLocalMetadata>().insert(fid, *fx.local.get(fid));
    }
    (void)db.table<kLastSynced>().set(42);
  });
  TempDir plain;
  fs::create_directories(plain.path / kCoreDbDirName);
  fs::copy_file(db_dir / "db.0.log", plain.path / kCoreDbDirName / "db.0.log");
  auto want_db = open_core_db_read_only(plain.str());
  ASSERT_TRUE(want_db);
  const auto want = table_rows(*want_db);

  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"present", [] {}},
      {"deleted", [&] { fs::remove(cache); }},
      {"damaged", [&] {
         base::Bytes b = sound_cache;
         b[b.size() / 2] ^= 0x04;
         test::write_file(cache, b);
       }},
      {"torn", [&] { test::write_file(cache, base::ByteView(sound_cache).first(sound_cache.size() / 3)); }},
  };
  for (const auto& c : cases) {
    test::write_file(cache, sound_cache);
    c.change();
    {
      auto ro = open_core_db_read_only(dir.str());
      ASSERT_TRUE(ro) << c.name;
      expect_terms_answer_as_a_pass(*ro, std::string(c.name) + " read-only");
    }
    auto ro = open_core_db_read_only(dir.str());
    ASSERT_TRUE(ro) << c.name;
    EXPECT_EQ(table_rows(*ro), want) << c.name;
    auto rw = open_core_db(dir.str());
    ASSERT_TRUE(rw) << c.name;
    EXPECT_EQ(table_rows(*rw), want) << c.name;
    expect_terms_answer_as_a_pass(*rw, c.name);
  }
}

// A data directory as the engine wrote it before the cache's check sum changed (made by the
// core's own transactions: an account, 70 files in folders, then a read-write open that wrote
// the cache of that version). Its log opens to the tables it held then, whose fingerprint was taken
// from it then, whatever the cache beside it: that older cache, none, a damaged one, or the one
// this build writes in its place. No open writes to the log.
TEST(CoreDb, ALogFromBeforeOpensToTheSameTablesWhateverCacheIsBesideIt) {
  const char* src = std::getenv("KS_SOURCE_DIR");
  const fs::path fixture =
      fs::path(src ? src : KS_SOURCE_DIR) / "libs/ks/core/testdata/log_v1_cache";
  ASSERT_TRUE(fs::exists(fixture / kCoreDbDirName / "db.0.log")) << fixture;
  const base::Bytes log = test::read_file(fixture / kCoreDbDirName / "db.0.log");
  const base::Bytes old_cache =
      test::read_file(fixture / kCoreDbDirName / tallydb::kTablesCacheName);
  ASSERT_FALSE(old_cache.empty());

  TempDir plain;
  fs::create_directories(plain.path / kCoreDbDirName);
  test::write_file(plain.path / kCoreDbDirName / "db.0.log", log);
  auto want_db = open_core_db_read_only(plain.str());
  ASSERT_TRUE(want_db) << want_db.error().describe();
  const auto want = table_rows(*want_db);
  std::string joined;
  for (const auto& r : want) joined += r + "\n";
  EXPECT_EQ(base::to_hex(model::sha256(base::as_bytes(joined))), kLogV1Fingerprint);
  EXPECT_EQ(want_db->table<kBaseMetadata>().get().size(), kLogV1BaseFiles);

  // The cache this build writes over the old one, from the log alone.
  base::Bytes new_cache;
  {
    TempDir d;
    fs::create_directories(d.path / kCoreDbDirName);
    test::write_file(d.path / kCoreDbDirName / "db.0.log", log);
    ASSERT_TRUE(open_core_db(d.str()));
    new_cache = test::read_file(d.path / kCoreDbDirName / tallydb::kTablesCacheName);
    ASSERT_FALSE(new_cache.empty());
    ASSERT_NE(new_cache, old_cache);
  }
  auto flipped = [](base::Bytes b, std::size_t at) {
    b[at] ^= 0x20;
    return b;
  };
  const struct {
    const char* name;
    std::optional<base::Bytes> cache;
  } cases[] = {
      {"the older cache", old_cache},
      {"no cache", std::nullopt},
      {"the older cache damaged", flipped(old_cache, old_cache.size() / 2)},
      {"the new cache", new_cache},
      {"the new cache damaged", flipped(new_cache, new_cache.size() / 2)},
      {"the new cache torn", base::Bytes(new_cache.begin(),
                                         new_cache.begin() + std::ptrdiff_t(new_cache.size() / 2))},
  };
  for (const auto& c : cases) {
    for (bool read_only : {true, false}) {
      TempDir dir;
      fs::create_directories(dir.path / kCoreDbDirName);
      const fs::path db_dir = dir.path / kCoreDbDirName;
      test::write_file(db_dir / "db.0.log", log);
      if (c.cache) test::write_file(db_dir / tallydb::kTablesCacheName, *c.cache);
      auto db = read_only ? open_core_db_read_only(dir.str()) : open_core_db(dir.str());
      ASSERT_TRUE(db) << c.name << ": " << db.error().describe();
      EXPECT_EQ(table_rows(*db), want) << c.name << (read_only ? " read-only" : "");
      EXPECT_EQ(test::read_file(db_dir / "db.0.log"), log) << c.name;
      if (!read_only) {
        // A damaged value is found where it is read, not at the open: reading the tables above
        // set the file aside, and the next read-write open writes it afresh.
        if (!fs::exists(db_dir / tallydb::kTablesCacheName)) {
          ASSERT_TRUE(open_core_db(dir.str())) << c.name;
        }
        // A read-write open leaves the cache it can use: this build's, made from the log.
        EXPECT_EQ(test::read_file(db_dir / tallydb::kTablesCacheName), new_cache) << c.name;
        auto again = open_core_db_read_only(dir.str());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->uncached_bytes(), 0u) << c.name << ": the new cache is used";
        EXPECT_EQ(table_rows(*again), want) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace ks::core
