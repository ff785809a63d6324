#include "tallydb/tables_cache.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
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
  std::size_t live_value_at = 0;
  {
    const Bytes bytes = read_file(cache);
    const std::string mark = std::string(20, 'v') + "1500";
    auto at = std::search(bytes.begin(), bytes.end(), mark.begin(), mark.end());
    ASSERT_NE(at, bytes.end());
    live_value_at = static_cast<std::size_t>(at - bytes.begin());
  }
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
      // One of a key the tail does not write again: a row the tail replaces is never read.
      {"a byte of a value flipped",
       [=](const fs::path& d) { flip_cache_byte(d / kTablesCacheName, live_value_at); }, false},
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
       [](const fs::path& d) { fs::rename(d / "db.0.log", d / "db.5.log"); }, false},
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

// The cache read in place: values decoded where they are read, checked there, and read from the
// log when their bytes turn out damaged.
namespace {

using namespace tallydb;
using namespace tallydb::test_support;
using base::Uuid;
namespace fs = std::filesystem;

// A database of a few thousand values, a cache of them and a tail the cache does not cover.
struct CachedFixture {
  TempDir dir;
  std::uint64_t tail_bytes = 0;
  CachedFixture() {
    CachedDb db = open_cached(dir.path);
    fill_tables(db, 0, 3000);
    EXPECT_TRUE(db.save_cache());
    const std::uint64_t before = *db.log().file_size();
    fill_tables(db, 3000, 3300);
    tail_bytes = *db.log().file_size() - before;
  }
  fs::path cache() const { return dir.path / kTablesCacheName; }
};

// What a replay of the log alone makes of `dir`.
CachedDb replayed_alone(const fs::path& dir, const TempDir& into) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".log") fs::copy_file(e.path(), into.path / e.path().filename());
  return open_cached(into.path, true);
}

TEST(TablesCache, ADamagedValueIsReadFromTheLogWhenItIsFirstRead) {
  CachedFixture made;
  TempDir plain;
  const CachedDb want = replayed_alone(made.dir.path, plain);
  // One value the cache holds and the tail leaves alone, its bytes found in the cache file.
  const std::string value = std::string(200, 'v') + "1234";
  std::optional<Uuid> key;
  for (const auto& [k, v] : want.table<1>().get())
    if (v == value) key = k;
  ASSERT_TRUE(key);
  const Bytes bytes = read_file(made.cache());
  auto at = std::search(bytes.begin(), bytes.end(), value.begin(), value.end());
  ASSERT_NE(at, bytes.end());
  const std::size_t damaged_at = static_cast<std::size_t>(at - bytes.begin()) + 100;

  for (bool read_only : {true, false}) {
    TempDir dir;
    fs::copy(made.dir.path, dir.path, fs::copy_options::recursive);
    flip_cache_byte(dir.path / kTablesCacheName, damaged_at);
    CacheWarnings warnings;
    {
      CachedDb db = open_cached(dir.path, read_only);
      EXPECT_EQ(db.uncached_bytes(), made.tail_bytes) << "the cache is used for the rest";
      EXPECT_TRUE(warnings.lines.empty()) << "nothing read yet is damaged";
      Bytes want_bytes;
      base::codec::VarintWriter w(want_bytes);
      base::codec::encode_value(w, value);
      EXPECT_TRUE(db.table<1>().holds_encoding(*key, want_bytes)) << "the log's bytes";
      const std::string* got = db.table<1>().get(*key);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, value) << "the value is the log's";
      ASSERT_EQ(warnings.lines.size(), 1u);
      EXPECT_NE(warnings.lines[0].find("damaged"), std::string::npos) << warnings.lines[0];
      EXPECT_EQ(db.uncached_bytes(), *db.log().file_size()) << "a cache to be written afresh";
      expect_same_tables(db, want, read_only ? "read-only" : "read-write");
      EXPECT_EQ(warnings.lines.size(), 1u) << "one warning for the file";
      EXPECT_EQ(fs::exists(dir.path / kTablesCacheName), read_only)
          << "a read-write database sets the damaged file aside";
      if (!read_only) {
        ASSERT_TRUE(db.save_cache());
      }
    }
    if (read_only) continue;
    warnings.lines.clear();
    const CachedDb again = open_cached(dir.path);
    EXPECT_EQ(again.uncached_bytes(), 0u) << "the cache written afresh is used";
    expect_same_tables(again, want, "rewritten");
    EXPECT_TRUE(warnings.lines.empty());
  }
}

// What this process holds resident of the mapped file `file` (its Rss lines in smaps), in kB.
std::size_t resident_kb_of(const fs::path& file) {
  const std::string name = fs::canonical(file).string();
  std::ifstream smaps("/proc/self/smaps");
  std::size_t kb = 0;
  bool in_file = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.size() > name.size() && line.ends_with(" " + name)) {
      in_file = true;
    } else if (line.rfind("Rss:", 0) == 0) {
      if (in_file) kb += std::stoul(line.substr(4));
      in_file = false;
    }
  }
  return kb;
}

// 4,000 rows of about a kilobyte in table 1, committed and saved in the cache: enough pages that
// what is resident of the cache file shows which rows were read.
void save_rows_of_a_kilobyte(const fs::path& dir, std::map<Uuid, std::string>& model) {
  auto db = open_cached(dir);
  auto tx = db.begin_transaction();
  ASSERT_TRUE(tx);
  for (int i = 0; i < 4000; ++i) {
    const Uuid k = Uuid::new_v4();
    model[k] = std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i);
    ASSERT_TRUE(db.table<1>().insert(k, model[k]));
  }
  ASSERT_TRUE(db.commit_transaction(std::move(*tx)));
  ASSERT_TRUE(db.save_cache());
}

// A cleared table reads its rows no more: the pages of them it read go back to the page cache
// (a merge that writes the table afresh held the whole file beside what it wrote), and an abort
// that puts the rows back reads them again from there, the same values.
TEST(TablesCache, AClearedTableGivesBackThePagesOfItsRowsAndAnAbortReadsThemAgain) {
  TempDir dir;
  std::map<Uuid, std::string> model;
  ASSERT_NO_FATAL_FAILURE(save_rows_of_a_kilobyte(dir.path, model));
  auto db = open_cached(dir.path);
  ASSERT_EQ(db.uncached_bytes(), 0u);
  // Half the rows read: their pages are mapped, the other half's values are not decoded yet.
  std::size_t n = 0;
  for (const auto& [k, v] : db.table<1>().get()) {
    EXPECT_EQ(v, model.at(k));
    if (++n == model.size() / 2) break;
  }
  const std::size_t read = resident_kb_of(dir.path / kTablesCacheName);
  ASSERT_GT(read, 1500u);
  auto tx = db.begin_transaction();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db.table<1>().clear());
  EXPECT_LT(resident_kb_of(dir.path / kTablesCacheName), read / 4);
  ASSERT_TRUE(db.abort_transaction(std::move(*tx)));
  std::map<Uuid, std::string> after;
  for (const auto& [k, v] : db.table<1>().get()) after.emplace(k, v);
  EXPECT_EQ(after, model);
}

// Once every row of a table is read, the bytes of their values are read no more: their pages go
// back to the page cache (a whole-tree pass, the status's sums or a sync's merge, held the file's
// values beside the values decoded from them). A row put back to its cached value by an abort is
// read from there again, the same value, as is a row removed and put back.
TEST(TablesCache, ATableWhoseRowsAreAllReadGivesBackThePagesOfTheirValues) {
  TempDir dir;
  std::map<Uuid, std::string> model;
  ASSERT_NO_FATAL_FAILURE(save_rows_of_a_kilobyte(dir.path, model));
  auto db = open_cached(dir.path);
  ASSERT_EQ(db.uncached_bytes(), 0u);
  const fs::path cache = dir.path / kTablesCacheName;
  const auto value_of = [&](const Uuid& k) {
    const std::string* v = db.table<1>().get(k);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  // All but one read: nearly every page of the values is mapped.
  auto last = model.begin();
  for (auto it = std::next(model.begin()); it != model.end(); ++it)
    ASSERT_EQ(value_of(it->first), it->second);
  const std::size_t read = resident_kb_of(cache);
  ASSERT_GT(read, 3000u);
  ASSERT_EQ(value_of(last->first), last->second);
  EXPECT_LT(resident_kb_of(cache), read / 4);

  // Written, and removed, then put back to their cached values by an abort; read again.
  auto written = std::next(model.begin(), 7), removed = std::next(model.begin(), 8);
  auto tx = db.begin_transaction();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db.table<1>().put(written->first, "written"));
  ASSERT_TRUE(db.table<1>().erase(removed->first));
  ASSERT_TRUE(db.abort_transaction(std::move(*tx)));
  EXPECT_EQ(value_of(written->first), written->second);
  EXPECT_EQ(value_of(removed->first), removed->second);
  std::map<Uuid, std::string> after;
  for (const auto& [k, v] : db.table<1>().get()) after.emplace(k, v);
  EXPECT_EQ(after, model);
  EXPECT_LT(resident_kb_of(cache), read / 4) << "the rows put back are read again, and given back";
}

// Cut anywhere, the cache is not used and the log alone gives the tables.
TEST(TablesCache, ACacheCutShortAnywhereIsNotUsed) {
  CachedFixture made;
  TempDir plain;
  const CachedDb want = replayed_alone(made.dir.path, plain);
  const std::size_t size = fs::file_size(made.cache());
  std::vector<std::size_t> cuts = {0, 1, 8, 40, size - 1, size - 19, size - 20, size - 21};
  for (std::size_t i = 1; i < 24; ++i) cuts.push_back(size * i / 24);
  CacheWarnings warnings;
  for (std::size_t cut : cuts) {
    TempDir dir;
    fs::copy(made.dir.path, dir.path, fs::copy_options::recursive);
    fs::resize_file(dir.path / kTablesCacheName, cut);
    const CachedDb db = open_cached(dir.path, true);
    EXPECT_EQ(db.uncached_bytes(), *db.log().file_size()) << "cut at " << cut;
    expect_same_tables(db, want, "cut at " + std::to_string(cut));
  }
  EXPECT_EQ(warnings.lines.size(), cuts.size());
}

// Another process writes a new cache over the one this process mapped, or removes it, or puts
// damaged bytes in its place: what was mapped stays readable and stands for what it covered,
// and the catch-up brings the other process's commits.
TEST(TablesCacheProcesses, ACacheReplacedWhileMappedStaysReadable) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> other;
  };
  const std::vector<Case> cases = {
      {"replaced by a newer cache",
       [](const fs::path& d) {
         CachedDb db = open_cached(d);
         fill_tables(db, 5000, 5400);
         auto tx = db.begin_transaction();
         for (const Uuid& k : db.table<1>().keys())
           if (k.bytes[1] % 3 == 0) (void)db.table<1>().remove(k);
         (void)db.commit_transaction(std::move(*tx));
         if (!db.save_cache()) ::_exit(2);
       }},
      {"removed", [](const fs::path& d) { fs::remove(d / kTablesCacheName); }},
      {"replaced by other bytes",
       [](const fs::path& d) {
         const fs::path c = d / kTablesCacheName;
         Bytes b = read_file(c);
         for (std::size_t i = 0; i < b.size(); i += 97) b[i] ^= 0x5a;
         write_file(d / "other", b);
         fs::rename(d / "other", c);
       }},
  };
  for (const auto& c : cases) {
    CachedFixture made;
    TempDir before_dir;
    const CachedDb before = replayed_alone(made.dir.path, before_dir);
    CacheWarnings warnings;
    CachedDb db = open_cached(made.dir.path);
    ASSERT_EQ(db.uncached_bytes(), made.tail_bytes) << c.name;
    const pid_t child = ::fork();
    if (child == 0) {
      set_warning_sink([](std::string_view) {});
      c.other(made.dir.path);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    // Nothing was decoded before the file was replaced: every value is read now.
    expect_same_tables(db, before, c.name + ", as it was opened");
    EXPECT_TRUE(warnings.lines.empty()) << c.name;
    auto tx = db.begin_transaction();
    ASSERT_TRUE(tx) << c.name;
    TempDir after_dir;
    const CachedDb after = replayed_alone(made.dir.path, after_dir);
    expect_same_tables(db, after, c.name + ", caught up");
    ASSERT_TRUE(db.abort_transaction(std::move(*tx)));
  }
}

// A random history of inserts, replacements, removals, clears and aborted transactions, with
// caches written and the database opened again between them: the tables read in place agree
// with a model and with a replay of the log alone, by key, by iteration and by their keys.
// KS_CACHE_SEEDS sets how many histories (3 by default).
using Model = std::map<Uuid, std::string>;

Bytes encoded(const std::string& v) {
  Bytes out;
  base::codec::VarintWriter w(out);
  base::codec::encode_value(w, v);
  return out;
}

void expect_agrees(const LookupTable<Uuid, std::string>& t, const Model& model,
                   const std::string& name) {
  // First, while the cache's rows are not read yet: their bytes as they lie.
  for (std::uint8_t n = 0; n < 80; ++n) {
    auto it = model.find(id(n));
    const std::string other = it == model.end() ? std::string("x") : it->second + "x";
    EXPECT_FALSE(t.holds_encoding(id(n), encoded(other))) << name << ": key " << int(n);
    if (it != model.end())
      EXPECT_TRUE(t.holds_encoding(id(n), encoded(it->second))) << name << ": key " << int(n);
  }
  EXPECT_EQ(t.get().size(), model.size()) << name;
  Model iterated;
  for (const auto& [k, v] : t.get()) EXPECT_TRUE(iterated.emplace(k, v).second) << name;
  EXPECT_TRUE(iterated == model) << name << ": iteration";
  std::vector<Uuid> keys = t.keys();
  std::sort(keys.begin(), keys.end());
  std::vector<Uuid> want;
  for (const auto& [k, v] : model) want.push_back(k);
  EXPECT_EQ(keys, want) << name << ": keys";
  for (std::uint8_t n = 0; n < 80; ++n) {
    const std::string* got = t.get(id(n));
    auto it = model.find(id(n));
    if (it == model.end()) {
      EXPECT_EQ(got, nullptr) << name << ": key " << int(n);
    } else {
      ASSERT_NE(got, nullptr) << name << ": key " << int(n);
      EXPECT_EQ(*got, it->second) << name << ": key " << int(n);
    }
  }
}

TEST(TablesCache, RowsReadInPlaceAgreeWithAModelAndWithTheLog) {
  int seeds = 3;
  if (const char* s = std::getenv("KS_CACHE_SEEDS")) seeds = std::max(1, std::atoi(s));
  for (int seed = 1; seed <= seeds; ++seed) {
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    TempDir dir;
    Model model;
    std::optional<CachedDb> db(open_cached(dir.path));
    for (int round = 0; round < 60; ++round) {
      const std::string name = "seed " + std::to_string(seed) + " round " + std::to_string(round);
      Model next = model;
      auto tx = db->begin_transaction();
      ASSERT_TRUE(tx) << name;
      auto& t = db->table<1>();
      const int ops = 1 + pick(40);
      for (int i = 0; i < ops; ++i) {
        const int what = pick(100);
        // Most keys from a small pool, so that values are replaced and removed often.
        const Uuid k = pick(4) == 0 ? Uuid::new_v4() : id(static_cast<std::uint8_t>(pick(80)));
        if (what < 55) {
          std::string v(static_cast<std::size_t>(pick(300)), static_cast<char>('a' + pick(26)));
          v += std::to_string(round);
          auto old = t.insert(k, v);
          ASSERT_TRUE(old) << name;
          auto was = next.find(k);
          EXPECT_EQ(old->has_value(), was != next.end()) << name;
          if (*old && was != next.end()) {
            EXPECT_EQ(**old, was->second) << name;
          }
          next[k] = v;
        } else if (what < 90) {
          auto old = t.remove(k);
          ASSERT_TRUE(old) << name;
          EXPECT_EQ(old->has_value(), next.count(k) == 1) << name;
          next.erase(k);
        } else if (what < 92) {
          ASSERT_TRUE(t.clear()) << name;
          next.clear();
        } else {
          const std::string* v = t.get(k);
          EXPECT_EQ(v != nullptr, next.count(k) == 1) << name;
        }
      }
      if (pick(5) == 0) {
        ASSERT_TRUE(db->abort_transaction(std::move(*tx))) << name;
      } else {
        ASSERT_TRUE(db->commit_transaction(std::move(*tx))) << name;
        model = std::move(next);
      }
      expect_agrees(db->table<1>(), model, name);
      const int then = pick(10);
      if (then < 3) {
        ASSERT_TRUE(db->save_cache()) << name;
      }
      if (then < 6) {
        db.reset();
        db.emplace(open_cached(dir.path, pick(2) == 0));
        if (db->log().read_only()) {
          expect_agrees(db->table<1>(), model, name + " read-only");
          db.reset();
          db.emplace(open_cached(dir.path));
        }
        expect_agrees(db->table<1>(), model, name + " opened again");
      }
      if (then == 9) {
        // A copy of the table holds the content alone, rows read in place among it.
        const LookupTable<Uuid, std::string> copy = db->table<1>();
        expect_agrees(copy, model, name + " copy");
        // Several threads reading at once decode each row once.
        db.reset();
        db.emplace(open_cached(dir.path));
        std::vector<std::thread> readers;
        std::atomic<int> wrong{0};
        for (int r = 0; r < 4; ++r)
          readers.emplace_back([&] {
            for (const auto& [k, v] : model) {
              const std::string* got = db->table<1>().get(k);
              if (got == nullptr || *got != v) ++wrong;
            }
          });
        for (auto& r : readers) r.join();
        EXPECT_EQ(wrong.load(), 0) << name;
      }
    }
    TempDir plain;
    const CachedDb alone = replayed_alone(dir.path, plain);
    expect_agrees(alone.table<1>(), model, "seed " + std::to_string(seed) + ": the log alone");
    expect_same_tables(*db, alone, "seed " + std::to_string(seed));
  }
}

}  // namespace

// Terms of a table's values, kept in the cache beside its rows and in memory for what the log's
// later records and this process wrote: the keys found by a term are those whose values hold it,
// whatever wrote them and whichever part of the database they were read from.
namespace {

using namespace tallydb;
using namespace tallydb::test_support;
using base::Uuid;
namespace fs = std::filesystem;

// A value's first letter, and being longer than 150 bytes (under no bytes).
struct LetterTerms {
  static constexpr bool kIndexed = true;
  template <class Emit>
  static void of(const std::string& v, Emit&& emit) {
    if (!v.empty()) emit(std::uint8_t{0}, ByteView(reinterpret_cast<const std::uint8_t*>(v.data()), 1));
    if (v.size() > 150) emit(std::uint8_t{1}, ByteView{});
  }
};
using TermTable = LookupTable<Uuid, std::string, UuidHasher, LetterTerms>;
using TermDb = Schema<SingleTable<std::int64_t>, TermTable, ListTable<Uuid>>;
using TermModel = std::map<Uuid, std::string>;

TermDb open_terms(const fs::path& dir, bool read_only = false) {
  auto db = TermDb::open({.path = dir, .read_only = read_only});
  EXPECT_TRUE(db) << (db ? "" : db.error().describe());
  return std::move(*db);
}

void expect_terms_agree(const TermTable& t, const TermModel& model, const std::string& name) {
  const auto check = [&](std::uint8_t kind, std::string_view term, auto&& holds) {
    std::vector<Uuid> got = t.with_term(
        kind, ByteView(reinterpret_cast<const std::uint8_t*>(term.data()), term.size()));
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end())
        << name << ": a key found twice";
    std::vector<Uuid> want;
    for (const auto& [k, v] : model)
      if (holds(v)) want.push_back(k);
    EXPECT_EQ(got, want) << name << ": term " << int(kind) << " '" << term << "'";
  };
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::string letter(1, c);
    check(0, letter, [&](const std::string& v) { return !v.empty() && v[0] == c; });
  }
  check(1, "", [](const std::string& v) { return v.size() > 150; });
}

void random_term_writes(TermTable& t, TermModel& model, std::mt19937& rng, int ops) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  for (int i = 0; i < ops; ++i) {
    const Uuid k = pick(4) == 0 ? Uuid::new_v4() : id(static_cast<std::uint8_t>(pick(60)));
    const int what = pick(100);
    if (what < 60) {
      std::string v(static_cast<std::size_t>(1 + pick(300)), static_cast<char>('a' + pick(26)));
      ASSERT_TRUE(t.insert(k, v));
      model[k] = v;
    } else if (what < 98) {
      ASSERT_TRUE(t.remove(k));
      model.erase(k);
    } else {
      ASSERT_TRUE(t.clear());
      model.clear();
    }
  }
}

// Random histories: commits, aborted transactions, caches written, the database opened again
// (read-only too), and commits of another process after this one's cache was written, which the
// next open or catch-up replays from the log's tail. KS_CACHE_SEEDS sets how many (3 by default).
TEST(TablesCacheTerms, KeysFoundByATermAgreeWithAModelThroughCachesTailsAndOtherProcesses) {
  int seeds = 3;
  if (const char* s = std::getenv("KS_CACHE_SEEDS")) seeds = std::max(1, std::atoi(s));
  for (int seed = 1; seed <= seeds; ++seed) {
    std::mt19937 rng(static_cast<std::uint32_t>(seed) * 7919u);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
    TempDir dir;
    TermModel model;
    std::optional<TermDb> db(open_terms(dir.path));
    for (int round = 0; round < 30; ++round) {
      const std::string name = "seed " + std::to_string(seed) + " round " + std::to_string(round);
      auto tx = db->begin_transaction();
      ASSERT_TRUE(tx) << name;
      TermModel next = model;
      // A question before the writes builds the memory's index, which the writes then keep.
      if (pick(2) == 0) expect_terms_agree(db->table<1>(), model, name + " before");
      random_term_writes(db->table<1>(), next, rng, 1 + pick(40));
      if (pick(3) == 0) expect_terms_agree(db->table<1>(), next, name + " pending");
      if (pick(6) == 0) {
        ASSERT_TRUE(db->abort_transaction(std::move(*tx))) << name;
      } else {
        ASSERT_TRUE(db->commit_transaction(std::move(*tx))) << name;
        model = std::move(next);
      }
      expect_terms_agree(db->table<1>(), model, name);
      const int then = pick(10);
      if (then < 3) {
        ASSERT_TRUE(db->save_cache()) << name;
      }
      if (then == 3 || then == 4) {
        // Another process commits after the cache: this one catches up at its next begin.
        const std::uint32_t child_seed = rng();
        const pid_t child = ::fork();
        if (child == 0) {
          set_warning_sink([](std::string_view) {});
          std::mt19937 child_rng(child_seed);
          TermModel theirs;
          TermDb other = open_terms(dir.path);
          auto otx = other.begin_transaction();
          if (!otx) ::_exit(2);
          random_term_writes(other.table<1>(), theirs, child_rng, 30);
          if (!other.commit_transaction(std::move(*otx))) ::_exit(3);
          ::_exit(::testing::Test::HasFailure() ? 4 : 0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
        // What the other process wrote, read back from the log alone.
        TempDir plain;
        for (const auto& e : fs::directory_iterator(dir.path))
          if (e.path().extension() == ".log")
            fs::copy_file(e.path(), plain.path / e.path().filename());
        const TermDb alone = open_terms(plain.path, true);
        model.clear();
        for (const auto& [k, v] : alone.table<1>().get()) model.emplace(k, v);
        if (pick(2) == 0) {
          auto ctx = db->begin_transaction();
          ASSERT_TRUE(ctx) << name;
          expect_terms_agree(db->table<1>(), model, name + " caught up");
          ASSERT_TRUE(db->commit_transaction(std::move(*ctx))) << name;
        }
      }
      if (then >= 3 && then < 7) {
        db.reset();
        const bool read_only = pick(2) == 0;
        db.emplace(open_terms(dir.path, read_only));
        expect_terms_agree(db->table<1>(), model, name + (read_only ? " read-only" : " opened"));
        if (read_only) {
          db.reset();
          db.emplace(open_terms(dir.path));
        }
      }
    }
  }
}

// Terms whose bytes in the cache are damaged set the whole cache aside: the log gives the tables
// and the terms are found from the values it holds.
TEST(TablesCacheTerms, DamagedTermsSetTheCacheAside) {
  TempDir dir;
  TermModel model;
  {
    TermDb db = open_terms(dir.path);
    std::mt19937 rng(5);
    for (int i = 0; i < 20; ++i) {
      auto tx = db.begin_transaction();
      ASSERT_TRUE(tx);
      random_term_writes(db.table<1>(), model, rng, 50);
      ASSERT_TRUE(db.commit_transaction(std::move(*tx)));
    }
    ASSERT_TRUE(db.save_cache());
  }
  ASSERT_FALSE(model.empty());
  const char first = model.begin()->second[0];
  // The hash of that letter's term, as the cache holds it.
  const std::uint64_t h = row_term_hash(0, ByteView(reinterpret_cast<const std::uint8_t*>(&first), 1));
  Bytes want(8);
  for (int i = 0; i < 8; ++i) want[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (8 * i));
  Bytes bytes = read_file(dir.path / kTablesCacheName);
  auto at = std::search(bytes.begin(), bytes.end(), want.begin(), want.end());
  ASSERT_NE(at, bytes.end());
  {
    const TermDb db = open_terms(dir.path, true);
    EXPECT_EQ(db.uncached_bytes(), 0u) << "the sound cache is used";
    expect_terms_agree(db.table<1>(), model, "sound");
  }
  *(at + 8) ^= 0x01;  // the row the entry names
  write_file(dir.path / kTablesCacheName, bytes);
  CacheWarnings warnings;
  const TermDb db = open_terms(dir.path, true);
  EXPECT_EQ(db.uncached_bytes(), *db.log().file_size()) << "the whole log is replayed";
  ASSERT_EQ(warnings.lines.size(), 1u);
  EXPECT_NE(warnings.lines[0].find("check sum"), std::string::npos) << warnings.lines[0];
  expect_terms_agree(db.table<1>(), model, "damaged");
}

// An aborted write transaction leaves every table as it was, wherever the key it wrote lay: a
// cache row not read yet, one read, one written since the cache, a value only the log's tail
// holds, or no value at all; and a committed one leaves what the writes say, also once opened
// again. Each case's writes go to one key of each kind at once.
TEST(TablesCacheTerms, AnAbortLeavesEveryTableAsItWasWhereverTheKeyLay) {
  // Insert and Remove hand back the value they replace, Put and Erase do not (and must not
  // need to read it).
  struct Write {
    enum { Insert, Remove, Put, Erase, Clear } op;
    char letter = 0;  // of the value put
  };
  struct Case {
    std::string name;
    std::vector<Write> writes;
  };
  // Every form in turn, many times over one key, ending on each kind of write.
  const auto many_writes = [](int n, bool last_removes) {
    std::vector<Write> out;
    for (int i = 0; i < n; ++i) {
      const char letter = static_cast<char>('c' + i % 20);
      switch (i % 5) {
        case 0: out.push_back({Write::Put, letter}); break;
        case 1: out.push_back({Write::Insert, letter}); break;
        case 2: out.push_back({Write::Erase}); break;
        case 3: out.push_back({Write::Put, letter}); break;
        default: out.push_back({Write::Remove}); break;
      }
    }
    out.push_back(last_removes ? Write{Write::Erase} : Write{Write::Put, 'z'});
    return out;
  };
  const std::vector<Case> cases = {
      {"put", {{Write::Put, 'q'}}},
      {"erase", {{Write::Erase}}},
      {"put then erase", {{Write::Put, 'q'}, {Write::Erase}}},
      {"erase then put", {{Write::Erase}, {Write::Put, 'r'}}},
      {"put then insert", {{Write::Put, 'q'}, {Write::Insert, 'r'}}},
      {"erase then remove then insert", {{Write::Erase}, {Write::Remove}, {Write::Insert, 'r'}}},
      {"forty writes to one key, the last a put", many_writes(40, false)},
      {"forty writes to one key, the last an erase", many_writes(40, true)},
      {"puts around two clears",
       {{Write::Put, 'q'}, {Write::Clear}, {Write::Put, 'r'}, {Write::Erase}, {Write::Clear},
        {Write::Put, 's'}}},
      {"a clear then forty writes", [&] {
         std::vector<Write> w{{Write::Clear}};
         for (const Write& x : many_writes(40, false)) w.push_back(x);
         return w;
       }()},
      {"insert or overwrite", {{Write::Insert, 'q'}}},
      {"delete", {{Write::Remove}}},
      {"insert then delete", {{Write::Insert, 'q'}, {Write::Remove}}},
      {"delete then insert", {{Write::Remove}, {Write::Insert, 'r'}}},
      {"many writes to one key",
       {{Write::Insert, 'q'},
        {Write::Insert, 'r'},
        {Write::Remove},
        {Write::Insert, 's'},
        {Write::Insert, 't'}}},
      {"writes around a clear", {{Write::Insert, 'q'}, {Write::Clear}, {Write::Insert, 'r'}}},
      {"a clear then a delete", {{Write::Clear}, {Write::Remove}, {Write::Insert, 's'}}},
  };
  // Keys 1-9 lie in the cache (1-3 never read, 4-6 read, 7-9 written after the cache), 10-12
  // only in the log's tail, 13-15 nowhere.
  const auto value_of = [](int k, char letter) { return std::string(k % 2 ? 200 : 20, letter); };
  for (const bool commit : {false, true}) {
    for (const Case& c : cases) {
      const std::string name = c.name + (commit ? ", committed" : ", aborted");
      TempDir dir;
      TermModel before;
      {
        TermDb db = open_terms(dir.path);
        auto tx = db.begin_transaction();
        for (int k = 1; k <= 9; ++k) {
          ASSERT_TRUE(db.table<1>().insert(id(static_cast<std::uint8_t>(k)), value_of(k, 'a')));
          before[id(static_cast<std::uint8_t>(k))] = value_of(k, 'a');
        }
        ASSERT_TRUE(db.commit_transaction(std::move(*tx)));
        ASSERT_TRUE(db.save_cache());
      }
      TermDb db = open_terms(dir.path);
      {
        auto tx = db.begin_transaction();
        for (int k = 7; k <= 12; ++k) {
          ASSERT_TRUE(db.table<1>().insert(id(static_cast<std::uint8_t>(k)), value_of(k, 'b')));
          before[id(static_cast<std::uint8_t>(k))] = value_of(k, 'b');
        }
        ASSERT_TRUE(db.commit_transaction(std::move(*tx)));
      }
      db = open_terms(dir.path);  // 7-12 read back from the tail
      ASSERT_GT(db.uncached_bytes(), 0u) << name;
      auto& t = db.table<1>();
      for (int k = 4; k <= 6; ++k) ASSERT_NE(t.get(id(static_cast<std::uint8_t>(k))), nullptr);
      expect_terms_agree(t, before, name + ", before");  // the memory's terms kept by the writes
      const Bytes log_before = read_file(db.log().path());

      TermModel after = before;
      // The keys whose writes changed something, in the order of their first such write.
      std::vector<Uuid> changed;
      bool cleared = false;
      auto tx = db.begin_transaction();
      ASSERT_TRUE(tx) << name;
      for (const Write& w : c.writes) {
        if (w.op == Write::Clear) {
          ASSERT_TRUE(t.clear());
          after.clear();
          cleared = true;
          continue;
        }
        for (int k : {1, 4, 7, 10, 13, 2, 5, 8, 11, 14}) {
          const Uuid key = id(static_cast<std::uint8_t>(k));
          auto was = after.find(key);
          std::optional<std::string> old_want;
          if (was != after.end()) old_want = was->second;
          const bool changes = old_want || w.op == Write::Insert || w.op == Write::Put;
          if (changes && std::find(changed.begin(), changed.end(), key) == changed.end())
            changed.push_back(key);
          if (w.op == Write::Insert) {
            auto old = t.insert(key, value_of(k, w.letter));
            ASSERT_TRUE(old);
            EXPECT_EQ(*old, old_want) << name << ": the value replaced of " << k;
            after[key] = value_of(k, w.letter);
          } else if (w.op == Write::Put) {
            ASSERT_TRUE(t.put(key, value_of(k, w.letter))) << name;
            after[key] = value_of(k, w.letter);
          } else if (w.op == Write::Remove) {
            auto old = t.remove(key);
            ASSERT_TRUE(old);
            EXPECT_EQ(*old, old_want) << name << ": the value removed of " << k;
            after.erase(key);
          } else {
            auto was_stored = t.erase(key);
            ASSERT_TRUE(was_stored);
            EXPECT_EQ(*was_stored, old_want.has_value()) << name << ": whether " << k << " was stored";
            after.erase(key);
          }
        }
      }
      expect_terms_agree(t, after, name + ", pending");
      if (cleared) {
        EXPECT_FALSE(t.pending_keys()) << name;
      } else {
        EXPECT_EQ(t.pending_keys(), std::optional(changed)) << name << ": the keys written, once";
      }
      const TermModel& want = commit ? after : before;
      if (commit) {
        ASSERT_TRUE(db.commit_transaction(std::move(*tx))) << name;
      } else {
        ASSERT_TRUE(db.abort_transaction(std::move(*tx))) << name;
        EXPECT_EQ(read_file(db.log().path()), log_before) << name;
      }
      const auto expect_table = [&](const TermTable& got, const std::string& where) {
        TermModel read;
        for (const auto& [k, v] : got.get()) EXPECT_TRUE(read.emplace(k, v).second) << where;
        EXPECT_TRUE(read == want) << where << ": by iteration";
        EXPECT_EQ(got.get().size(), want.size()) << where;
        for (int k = 1; k <= 15; ++k) {
          const Uuid key = id(static_cast<std::uint8_t>(k));
          const std::string* v = got.get(key);
          auto it = want.find(key);
          ASSERT_EQ(v != nullptr, it != want.end()) << where << ": key " << k;
          if (v != nullptr) EXPECT_EQ(*v, it->second) << where << ": key " << k;
        }
        std::vector<Uuid> keys = got.keys();
        std::sort(keys.begin(), keys.end());
        std::vector<Uuid> want_keys;
        for (const auto& [k, v] : want) want_keys.push_back(k);
        EXPECT_EQ(keys, want_keys) << where << ": keys";
        expect_terms_agree(got, want, where);
      };
      expect_table(t, name);
      // The table goes on taking writes from there.
      {
        auto next = db.begin_transaction();
        ASSERT_TRUE(next) << name;
        ASSERT_TRUE(db.commit_transaction(std::move(*next))) << name;
      }
      ASSERT_TRUE(db.save_cache()) << name;
      expect_table(open_terms(dir.path).table<1>(), name + ", opened again with the cache");
      fs::remove(dir.path / kTablesCacheName);
      expect_table(open_terms(dir.path).table<1>(), name + ", opened again from the log");
    }
  }
}

// The cache files hold these hashes: a change to either function makes every kept cache unreadable
// by its own rows, so their values are fixed here.
TEST(TablesCacheHashes, KeepTheValuesTheFilesHold) {
  const auto view = [](std::string_view s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  Bytes sixteen(16);
  for (std::size_t i = 0; i < sixteen.size(); ++i) sixteen[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(row_key_hash(view("")), 0xefd01f60ba992926ULL);
  EXPECT_EQ(row_key_hash(view("a")), 0x82a2a958a9bece5bULL);
  EXPECT_EQ(row_key_hash(view("kestrelle")), 0xb93cf6749cc46a4dULL);
  EXPECT_EQ(row_key_hash(sixteen), 0xf110b958da43f7e6ULL);
  EXPECT_EQ(row_term_hash(0, view("")), 0xb9034ad37056f5fbULL);
  EXPECT_EQ(row_term_hash(3, view("a")), 0x71383f445ce75042ULL);
  EXPECT_EQ(row_term_hash(255, sixteen), 0x6cff9283dc34f92aULL);
}

}  // namespace
