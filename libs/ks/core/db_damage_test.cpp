#include "ks/core/db_damage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ks/core/test_support.h"
#include "ks/core/transactions.h"
#include "ks/start/start.h"
#include "ks/tree/tree_test_fixture.h"
#include "tallydb/tables_cache.h"

namespace ks::core {
namespace {

namespace fs = std::filesystem;
namespace m = ks::model;
using test::TempDir;
using tree::testing::TreeFixture;

// An account as a sync leaves it: its root, a folder and a note in the last-synced table, and a
// note changed locally.
struct SyncedAccount {
  TempDir dir;
  TreeFixture fx;
  tree::testing::FixtureUser& alice = fx.user("alice");
  tree::testing::FixtureUser& bob = fx.user("bob");
  base::Uuid folder = fx.add(alice.root, "folder", m::file_type::Folder{});
  base::Uuid note = fx.add(folder, "note.md", m::file_type::Document{});
  base::Uuid draft = fx.add(folder, "draft.md", m::file_type::Document{}, nullptr, true);

  SyncedAccount() {
    write([&](CoreV5& db) {
      (void)db.table<kAccount>().set(alice.account);
      (void)db.table<kRoot>().set(alice.root);
      for (const auto& id : {alice.root, folder, note})
        (void)db.table<kBaseMetadata>().insert(id, *fx.base.get(id));
      (void)db.table<kLocalMetadata>().insert(draft, *fx.local.get(draft));
    });
  }
  fs::path log() const { return dir.path / kCoreDbDirName / "db.0.log"; }

  // One committed transaction on a database of its own, as another process writes.
  void write(const std::function<void(CoreV5&)>& change) {
    test::commit_on_own_open(dir.str(), change);
  }
  m::SignedMeta stored(const base::Uuid& id) const {
    return *(fx.local.get(id) ? fx.local.get(id) : fx.base.get(id));
  }
};

base::Uuid flip_last_bit(base::Uuid id) {
  id.bytes[15] ^= 0x01;
  return id;
}

// Where in `hay` the bytes of `needle` first stand, after `from`.
std::size_t find_in(const base::Bytes& hay, base::ByteView needle, std::size_t from = 0) {
  auto at = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), needle.begin(),
                        needle.end());
  return at == hay.end() ? hay.size() : static_cast<std::size_t>(at - hay.begin());
}

struct DamageCase {
  std::string name;
  // Damages the account; returns the offset of the record that holds the damage and what the
  // refusal must say of it.
  std::function<std::pair<std::uint64_t, std::string>(SyncedAccount&)> damage;
};

std::vector<DamageCase> damage_cases() {
  auto rewritten = [](SyncedAccount& a, std::size_t table, const base::Uuid& key,
                      const std::function<void(m::Meta&)>& change) {
    const std::uint64_t at = fs::file_size(a.log());
    m::SignedMeta v = a.stored(key);
    change(v.timestamped_value.value);
    a.write([&](CoreV5& db) {
      auto& t = table == kBaseMetadata ? db.table<kBaseMetadata>() : db.table<kLocalMetadata>();
      (void)t.insert(key, v);
    });
    return at;
  };
  return {
      {"a bit of a key flipped in the log",
       [](SyncedAccount& a) -> std::pair<std::uint64_t, std::string> {
         // The note's key in the record that inserted it: the first 16-byte id of its bytes
         // (the id inside the record comes after it).
         base::Bytes log = test::read_file(a.log());
         base::Bytes key{16};
         key.insert(key.end(), a.note.bytes.begin(), a.note.bytes.end());
         const std::size_t at = find_in(log, key);
         EXPECT_LT(at, log.size());
         log[at + 16] ^= 0x01;
         test::write_file(a.log(), log);
         return {0, "the record of file " + a.note.to_string() + " is stored under the key " +
                        flip_last_bit(a.note).to_string()};
       }},
      {"key and id differ (a local change)",
       [=](SyncedAccount& a) -> std::pair<std::uint64_t, std::string> {
         auto at = rewritten(a, kLocalMetadata, a.draft,
                             [&](m::Meta& v) { m::meta_id(v) = flip_last_bit(a.draft); });
         return {at, "the record of file " + flip_last_bit(a.draft).to_string() +
                         " is stored under the key " + a.draft.to_string()};
       }},
      {"root parent changed",
       [=](SyncedAccount& a) -> std::pair<std::uint64_t, std::string> {
         auto at = rewritten(a, kBaseMetadata, a.alice.root,
                             [&](m::Meta& v) { m::meta_parent(v) = flip_last_bit(a.alice.root); });
         return {at, "the root folder " + a.alice.root.to_string() + " names " +
                         flip_last_bit(a.alice.root).to_string() + " as its parent"};
       }},
      {"root owner changed",
       [=](SyncedAccount& a) -> std::pair<std::uint64_t, std::string> {
         auto at = rewritten(a, kBaseMetadata, a.alice.root,
                             [&](m::Meta& v) { m::meta_owner(v) = a.bob.pk; });
         return {at, "the root folder " + a.alice.root.to_string() +
                         " is not owned by this account"};
       }},
      {"root marked deleted",
       [=](SyncedAccount& a) -> std::pair<std::uint64_t, std::string> {
         auto at = rewritten(a, kBaseMetadata, a.alice.root,
                             [](m::Meta& v) { m::meta_is_deleted(v) = true; });
         return {at, "the root folder " + a.alice.root.to_string() + " is marked deleted"};
       }},
      // A listing leaves such a file out with all below it, and says nothing.
      {"a folder's parent changed",
       [=](SyncedAccount& a) -> std::pair<std::uint64_t, std::string> {
         auto at = rewritten(a, kBaseMetadata, a.folder,
                             [&](m::Meta& v) { m::meta_parent(v) = flip_last_bit(a.alice.root); });
         return {at, "the file " + a.folder.to_string() + " names " +
                         flip_last_bit(a.alice.root).to_string() +
                         " as its parent, which is not stored"};
       }},
      {"a local change's parent changed",
       [=](SyncedAccount& a) -> std::pair<std::uint64_t, std::string> {
         auto at = rewritten(a, kLocalMetadata, a.draft,
                             [&](m::Meta& v) { m::meta_parent(v) = flip_last_bit(a.folder); });
         return {at, "the file " + a.draft.to_string() + " names " +
                         flip_last_bit(a.folder).to_string() +
                         " as its parent, which is not stored"};
       }},
      // No value of the files cut off changes: only their parent goes.
      {"a folder removed from under its files",
       [=](SyncedAccount& a) -> std::pair<std::uint64_t, std::string> {
         a.write([&](CoreV5& db) { (void)db.table<kBaseMetadata>().remove(a.folder); });
         return {0, "the file " + a.draft.to_string() + " names " + a.folder.to_string() +
                        " as its parent, which is not stored"};
       }},
  };
}

TEST(DatabaseDamage, EachFlipIsRefusedOnOpenNamingFileOffsetAndId) {
  for (const auto& c : damage_cases()) {
    SyncedAccount a;
    ASSERT_TRUE(open_core_db(a.dir.str())) << c.name << ": the sound account opens";
    const auto [offset, what] = c.damage(a);
    const std::string want = "the database log " + a.log().string() + " is damaged at offset " +
                             std::to_string(offset) + ": " + what;
    for (bool read_only : {false, true}) {
      auto db = read_only ? open_core_db_read_only(a.dir.str()) : open_core_db(a.dir.str());
      ASSERT_FALSE(db) << c.name << (read_only ? " (read-only)" : "") << ": opened";
      EXPECT_TRUE(std::holds_alternative<open_error::Damaged>(db.error().kind)) << c.name;
      EXPECT_EQ(db.error().describe(), want) << c.name;
    }
  }
}

// Shares received keep their tops, whose parents the account does not hold; a deleted file may
// outlive its folder on the server; and a file whose parent is only a local change is placed.
TEST(DatabaseDamage, AFileWhoseParentIsNotStoredIsNoDamage) {
  SyncedAccount a;
  auto shared = a.fx.add(a.bob.root, "shared", m::file_type::Folder{});
  a.fx.share(shared, a.bob, a.alice, m::UserAccessMode::Read);
  auto gone = a.fx.add(a.alice.root, "gone", m::file_type::Folder{});
  auto left = a.fx.add(gone, "left.md", m::file_type::Document{});
  a.fx.change(left, [](m::Meta& v) { m::meta_is_deleted(v) = true; });
  auto made_here = a.fx.add(a.alice.root, "made here", m::file_type::Folder{}, nullptr, true);
  auto inside = a.fx.add(made_here, "inside.md", m::file_type::Document{});
  a.write([&](CoreV5& db) {
    (void)db.table<kBaseMetadata>().insert(shared, a.stored(shared));
    (void)db.table<kBaseMetadata>().insert(left, a.stored(left));
    (void)db.table<kLocalMetadata>().insert(made_here, a.stored(made_here));
    (void)db.table<kBaseMetadata>().insert(inside, a.stored(inside));
  });
  auto db = open_core_db(a.dir.str());
  ASSERT_TRUE(db) << db.error().describe();
  EXPECT_FALSE(find_table_damage(*db));
}

// A running core that takes in another process's damaged record refuses the write transaction
// that met it, and every later one, until the database is opened again.
TEST(DatabaseDamage, ACatchUpThatBringsDamageRefusesTheTransaction) {
  for (const auto& c : damage_cases()) {
    if (c.name.starts_with("a bit")) continue;  // a byte changed under a running reader
    SyncedAccount a;
    Config config;
    config.writeable_path = a.dir.str();
    auto running = start::init_blocking(config, {.status = false});
    ASSERT_TRUE(running) << c.name;
    const auto [offset, what] = c.damage(a);
    auto tx = rw_transaction(running->core);
    ASSERT_FALSE(tx) << c.name;
    EXPECT_NE(tx.error().kind().user_text().find("is damaged at offset " + std::to_string(offset) +
                                                 ": " + what),
              std::string::npos)
        << c.name << ": " << tx.error().kind().user_text();
    auto again = rw_transaction(running->core);
    EXPECT_FALSE(again) << c.name;
  }
}

// Behind a cache only the values the log's later records wrote are judged (and every value
// when a file is no longer stored): each damage is refused as the whole log's check refuses it,
// and a sound tail opens.
TEST(DatabaseDamage, BehindACacheTheTailIsJudgedAsTheWholeLogWould) {
  for (const auto& c : damage_cases()) {
    SyncedAccount a;
    a.write([&](CoreV5& db) {
      for (int i = 0; i < 400; ++i) {
        auto id = a.fx.add(a.alice.root, "n" + std::to_string(i), m::file_type::Document{});
        (void)db.table<kBaseMetadata>().insert(id, a.stored(id));
      }
    });
    ASSERT_TRUE(open_core_db(a.dir.str())) << c.name;
    ASSERT_TRUE(fs::exists(a.dir.path / kCoreDbDirName / tallydb::kTablesCacheName)) << c.name;
    // A sound tail: a new file, a changed one, and one no longer stored at all.
    auto extra = a.fx.add(a.folder, "extra.md", m::file_type::Document{});
    a.write([&](CoreV5& db) {
      (void)db.table<kLocalMetadata>().insert(extra, a.stored(extra));
      m::SignedMeta note = a.stored(a.note);
      m::meta_doc_size(note.timestamped_value.value) = 7;
      (void)db.table<kBaseMetadata>().insert(a.note, note);
    });
    ASSERT_TRUE(open_core_db_read_only(a.dir.str())) << c.name;
    a.write([&](CoreV5& db) { (void)db.table<kLocalMetadata>().remove(extra); });
    ASSERT_TRUE(open_core_db_read_only(a.dir.str())) << c.name;

    const auto [offset, what] = c.damage(a);
    const std::string want = "the database log " + a.log().string() + " is damaged at offset " +
                             std::to_string(offset) + ": " + what;
    for (bool read_only : {true, false}) {
      auto db = read_only ? open_core_db_read_only(a.dir.str()) : open_core_db(a.dir.str());
      ASSERT_FALSE(db) << c.name << (read_only ? " (read-only)" : "") << ": opened";
      EXPECT_EQ(db.error().describe(), want) << c.name;
    }
  }
}

// The tables' cache holds only what passed: a damaged record behind it is found on the next
// open as on the first, and no cache is written of it.
TEST(DatabaseDamage, NoCacheIsWrittenOfDamagedTables) {
  SyncedAccount a;
  a.write([&](CoreV5& db) {
    for (int i = 0; i < 400; ++i) {
      auto id = a.fx.add(a.folder, "n" + std::to_string(i), m::file_type::Document{});
      (void)db.table<kBaseMetadata>().insert(id, a.stored(id));
    }
  });
  const fs::path cache = a.dir.path / kCoreDbDirName / tallydb::kTablesCacheName;
  ASSERT_TRUE(open_core_db(a.dir.str()));
  ASSERT_TRUE(fs::exists(cache)) << "a log past the threshold gets a cache";
  const base::Bytes before = test::read_file(cache);
  damage_cases()[3].damage(a);
  for (int i = 0; i < 2; ++i) {
    auto db = open_core_db(a.dir.str());
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().describe().find("is not owned by this account"), std::string::npos);
  }
  EXPECT_EQ(test::read_file(cache), before);
}

}  // namespace
}  // namespace ks::core
