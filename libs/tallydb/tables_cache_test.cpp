#include "tallydb/tables_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tallydb/schema.h"
#include "tallydb/test_support.h"
#include "tallydb/views/list.h"
#include "tallydb/views/lookup.h"
#include "tallydb/views/single.h"

namespace {

using namespace tallydb;
using namespace tallydb::test_support;
using base::Uuid;
namespace fs = std::filesystem;

using CachedDb = Schema<SingleTable<std::int64_t>, LookupTable<Uuid, std::string>, ListTable<Uuid>>;

struct CacheWarnings {
  std::vector<std::string> lines;
  CacheWarnings() {
    set_warning_sink([this](std::string_view s) { lines.emplace_back(s); });
  }
  ~CacheWarnings() { set_warning_sink(nullptr); }
};

CachedDb open_cached(const fs::path& dir, bool read_only = false) {
  auto db = CachedDb::open({.path = dir, .read_only = read_only});
  EXPECT_TRUE(db) << (db ? "" : db.error().describe());
  return std::move(*db);
}

// A few thousand values, so that the lookup table's cache is cut into several pieces, with
// replacements and removals among them, then a commit of each table.
void fill_tables(CachedDb& db, int from, int to) {
  for (int i = from; i < to; i += 100) {
    auto tx = db.begin_transaction();
    ASSERT_TRUE(tx);
    for (int j = i; j < i + 100 && j < to; ++j) {
      ASSERT_TRUE(db.table<1>().insert(id(static_cast<std::uint8_t>(j % 251)),
                                       std::string(100, 'a') + std::to_string(j)));
      ASSERT_TRUE(db.table<1>().insert(Uuid::new_v4(), std::string(200, 'v') + std::to_string(j)));
      if (j % 7 == 0) {
        ASSERT_TRUE(db.table<1>().remove(id(static_cast<std::uint8_t>(j % 13))));
      }
    }
    ASSERT_TRUE(db.table<0>().set(i));
    ASSERT_TRUE(db.table<2>().push(Uuid::new_v4()));
    ASSERT_TRUE(db.commit_transaction(std::move(*tx)));
  }
}

void expect_same_tables(const CachedDb& got, const CachedDb& want, const std::string& name) {
  EXPECT_EQ(got.table<0>().get(), want.table<0>().get()) << name;
  EXPECT_TRUE(got.table<1>().get() == want.table<1>().get()) << name;
  EXPECT_EQ(got.table<2>().get(), want.table<2>().get()) << name;
  for (std::size_t t = 0; t < 3; ++t)
    EXPECT_EQ(const_cast<CachedDb&>(got).view(t).last_modified(),
              const_cast<CachedDb&>(want).view(t).last_modified())
        << name << " table " << t;
  EXPECT_EQ(got.last_modified(), want.last_modified()) << name;
  EXPECT_EQ(got.log().seq(), want.log().seq()) << name;
}

void flip_cache_byte(const fs::path& p, std::size_t at) {
  Bytes b = read_file(p);
  ASSERT_LT(at, b.size());
  b[at] ^= 0x10;
  write_file(p, b);
}

TEST(TablesCache, OpensToTheSameTablesWithTheCacheUsedDeletedOrDamaged) {
  TempDir made;
  const fs::path cache = made.path / kTablesCacheName;
  std::uint64_t tail_bytes = 0;
  {
    CachedDb db = open_cached(made.path);
    fill_tables(db, 0, 3000);
    ASSERT_TRUE(db.save_cache());
    EXPECT_EQ(db.uncached_bytes(), 0u);
    const std::uint64_t before = *db.log().file_size();
    fill_tables(db, 3000, 3300);
    tail_bytes = *db.log().file_size() - before;
    EXPECT_EQ(db.uncached_bytes(), tail_bytes);
  }
  const std::size_t cache_size = fs::file_size(cache);
  ASSERT_GT(cache_size, 2 * (std::size_t{256} << 10)) << "the lookup table fills several pieces";
  // What a replay of the whole log, with no cache in the way, makes of it.
  TempDir plain;
  fs::copy_file(made.path / "db.0.log", plain.path / "db.0.log");
  const CachedDb want = open_cached(plain.path, true);

  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> change;
    bool used;  // the cache stands for the log's history
  };
  const std::vector<Case> cases = {
      {"present", [](const fs::path&) {}, true},
      {"deleted", [](const fs::path& d) { fs::remove(d / kTablesCacheName); }, false},
      {"a byte of its header flipped",
       [](const fs::path& d) { flip_cache_byte(d / kTablesCacheName, 12); }, false},
      {"a byte of a value flipped",
       [=](const fs::path& d) { flip_cache_byte(d / kTablesCacheName, cache_size / 2); }, false},
      {"its last byte flipped",
       [=](const fs::path& d) { flip_cache_byte(d / kTablesCacheName, cache_size - 1); }, false},
      {"torn half way",
       [=](const fs::path& d) { fs::resize_file(d / kTablesCacheName, cache_size / 2); }, false},
      {"torn before its end frame",
       [=](const fs::path& d) { fs::resize_file(d / kTablesCacheName, cache_size - 20); }, false},
      {"empty", [](const fs::path& d) { fs::resize_file(d / kTablesCacheName, 0); }, false},
      {"a folder in its place",
       [](const fs::path& d) {
         fs::remove(d / kTablesCacheName);
         fs::create_directory(d / kTablesCacheName);
       },
       false},
      {"made from another log",
       [](const fs::path& d) {
         fs::rename(d / "db.0.log", d / "db.5.log");
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::copy(made.path, dir.path, fs::copy_options::recursive);
    c.change(dir.path);
    CacheWarnings warnings;
    for (bool read_only : {true, false}) {
      const CachedDb db = open_cached(dir.path, read_only);
      expect_same_tables(db, want, c.name);
      const std::uint64_t replayed = db.uncached_bytes();
      if (c.used) {
        EXPECT_EQ(replayed, tail_bytes) << c.name << ": only the tail is replayed";
      } else {
        EXPECT_EQ(replayed, *db.log().file_size()) << c.name << ": the whole log is replayed";
      }
    }
    const bool expect_warning = !c.used && c.name != "deleted";
    EXPECT_EQ(warnings.lines.size(), expect_warning ? 2u : 0u) << c.name;
    for (const auto& l : warnings.lines)
      EXPECT_NE(l.find("is not used"), std::string::npos) << c.name << ": " << l;
  }
}

// A log whose bytes are not those the cache was made from is replayed whole, and what it says
// is what the tables hold: the cache never stands for a log it did not see.
TEST(TablesCache, IsNotUsedForALogWhoseCoveredBytesChanged) {
  TempDir dir;
  {
    CachedDb db = open_cached(dir.path);
    fill_tables(db, 0, 1000);
    ASSERT_TRUE(db.save_cache());
  }
  // The last value written lies in the last bytes the cache covers: one letter of it changed
  // still decodes, into another value.
  Bytes log = read_file(dir.path / "db.0.log");
  const std::string last = std::string(200, 'v') + "999";
  auto at = std::search(log.begin(), log.end(), last.begin(), last.end());
  ASSERT_NE(at, log.end());
  *at = 'w';
  write_file(dir.path / "db.0.log", log);
  CacheWarnings warnings;
  const CachedDb db = open_cached(dir.path, true);
  bool seen = false;
  for (const auto& [k, v] : db.table<1>().get()) seen = seen || v == "w" + last.substr(1);
  EXPECT_TRUE(seen) << "the value is the log's";
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_NE(warnings.lines[0].find("not those it was made from"), std::string::npos)
      << warnings.lines[0];
}

TEST(TablesCache, ReadOnlyDatabaseWritesNone) {
  TempDir dir;
  {
    CachedDb db = open_cached(dir.path);
    fill_tables(db, 0, 200);
  }
  CachedDb db = open_cached(dir.path, true);
  ASSERT_TRUE(db.save_cache());
  EXPECT_FALSE(fs::exists(dir.path / kTablesCacheName));
}

TEST(TablesCache, NotWrittenWhileAChangeIsPending) {
  TempDir dir;
  CachedDb db = open_cached(dir.path);
  fill_tables(db, 0, 200);
  ASSERT_TRUE(db.table<0>().set(5));
  auto saved = db.save_cache();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().get<db_error::Poisoned>());
  EXPECT_FALSE(fs::exists(dir.path / kTablesCacheName));
}

}  // namespace

namespace {

using Replayed = LookupTable<Uuid, std::string>::Replayed;

std::vector<Uuid> sorted_keys(const Replayed& r) {
  std::vector<Uuid> keys = r.keys;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// What a check of values read back from the log is handed: after a cache, the keys the log's
// later records wrote and nothing the cache held; after a catch-up, the keys the other
// process's records wrote and none of this process's own; every key after a clear, and without
// a cache.
TEST(TablesCache, ReplayedKeysAreWhatTheLogAddedBeyondTheCache) {
  TempDir dir;
  {
    auto db = open_cached(dir.path);
    EXPECT_TRUE(db.table<1>().replayed().all) << "a fresh table";
    fill_tables(db, 0, 3000);
    ASSERT_TRUE(db.save_cache());
    auto tx = db.begin_transaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.table<1>().insert(id(1), "tail one"));
    ASSERT_TRUE(db.table<1>().insert(id(2), "tail two"));
    ASSERT_TRUE(db.table<1>().remove(id(2)));
    ASSERT_TRUE(db.table<1>().insert(id(1), "tail one again"));
    ASSERT_TRUE(db.commit_transaction(std::move(*tx)));
  }
  auto db = open_cached(dir.path);
  ASSERT_GT(db.cache_bytes(), 0u);
  EXPECT_FALSE(db.table<1>().replayed().all);
  EXPECT_EQ(sorted_keys(db.table<1>().replayed()), (std::vector<Uuid>{id(1), id(2)}));
  db.table<1>().forget_replayed();

  // This process's own commit is not listed; another process's is, at the next catch-up.
  {
    auto tx = db.begin_transaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.table<1>().insert(id(3), "mine"));
    ASSERT_TRUE(db.commit_transaction(std::move(*tx)));
  }
  {
    auto other = open_cached(dir.path);
    auto tx = other.begin_transaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(other.table<1>().insert(id(4), "theirs"));
    ASSERT_TRUE(other.table<1>().remove(id(1)));
    ASSERT_TRUE(other.commit_transaction(std::move(*tx)));
  }
  EXPECT_TRUE(db.table<1>().replayed().keys.empty());
  {
    auto tx = db.begin_transaction();
    ASSERT_TRUE(tx);
    EXPECT_FALSE(db.table<1>().replayed().all);
    EXPECT_EQ(sorted_keys(db.table<1>().replayed()), (std::vector<Uuid>{id(1), id(4)}));
    ASSERT_TRUE(db.commit_transaction(std::move(*tx)));
  }
  db.table<1>().forget_replayed();
  {
    auto other = open_cached(dir.path);
    auto tx = other.begin_transaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(other.table<1>().clear());
    ASSERT_TRUE(other.commit_transaction(std::move(*tx)));
  }
  {
    auto tx = db.begin_transaction();
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db.table<1>().replayed().all) << "a clear may have changed any key";
    ASSERT_TRUE(db.commit_transaction(std::move(*tx)));
  }

  fs::remove(dir.path / kTablesCacheName);
  auto replayed_whole = open_cached(dir.path);
  EXPECT_TRUE(replayed_whole.table<1>().replayed().all) << "no cache: every key came from the log";
}

}  // namespace
