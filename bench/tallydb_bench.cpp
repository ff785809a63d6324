// The database engine against SQLite doing the same work in the same run:
//   commit: one transaction per row (one key-value insert), forced to disk before it returns;
//           SQLite in WAL mode with synchronous=FULL, one BEGIN/INSERT/COMMIT per row.
//   replay: opening a database of 100,000 single-row transactions into memory; SQLite reads
//           the same rows into the same kind of map.
//   write memory: the heap one write transaction takes beyond the tables it writes, per record
//           written (the pending record and what an abort would need), for 100,000 records of
//           640 bytes in memory (a file's metadata is about that): overwriting rows the tables
//           cache holds, overwriting values read from the log, inserting new keys, and writing
//           100 keys read from the log 1,000 times each. No peer: the figure to watch is how far
//           it lies above the record's own bytes.
// Prints each figure and the ratio engine / SQLite (below 1 is faster).
//
//   tallydb_bench [dir] [commits]      dir: where the databases go (default: the current dir)
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/uuid.h"
#include "tallydb/schema.h"
#include "tallydb/views/lookup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Db = tallydb::Schema<tallydb::LookupTable<base::Uuid, std::string>>;

constexpr std::size_t kReplayRows = 100000;
constexpr std::size_t kValueSize = 100;

base::Uuid key_of(std::uint64_t i) {
  std::array<std::uint8_t, 16> b{};
  // Spread the counter over the hashed bytes, as random ids would be.
  std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  for (int k = 0; k < 8; ++k)
    b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(x >> (8 * k));
  for (int k = 8; k < 16; ++k)
    b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (8 * (k - 8)));
  return base::Uuid::from_bytes(b);
}
std::string value_of(std::uint64_t i) {
  std::string v(kValueSize, 'v');
  auto s = std::to_string(i);
  std::copy(s.begin(), s.end(), v.begin());
  return v;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tallydb_bench: %s failed\n", what);
    std::exit(1);
  }
}
void check_sql(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "tallydb_bench: %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

sqlite3* open_sqlite(const fs::path& p) {
  sqlite3* db = nullptr;
  check_sql(sqlite3_open(p.c_str(), &db), db, "sqlite open");
  check_sql(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                         nullptr),
            db, "pragma");
  check_sql(sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS kv (k BLOB PRIMARY KEY, v TEXT NOT NULL)",
                         nullptr, nullptr, nullptr),
            db, "create");
  return db;
}

// Median of per-commit latencies, in seconds.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::pair<double, double> bench_tally_commits(const fs::path& dir, std::size_t n) {
  auto db = Db::open({.path = dir, .create_dir = true});
  check(db.has_value(), "tallydb open");
  std::vector<double> lat;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto tx = db->begin_transaction();
    check(tx.has_value(), "begin");
    (void)db->table<0>().insert(key_of(i), value_of(i));
    check(db->commit_transaction(std::move(*tx)).has_value(), "commit");
    lat.push_back(seconds(Clock::now() - t0));
  }
  return {seconds(Clock::now() - start) / static_cast<double>(n), median(lat)};
}

std::pair<double, double> bench_sqlite_commits(const fs::path& file, std::size_t n) {
  sqlite3* db = open_sqlite(file);
  sqlite3_stmt *begin, *ins, *commit;
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)", -1, &ins, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  std::vector<double> lat;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    const auto k = key_of(i);
    const auto v = value_of(i);
    check_sql(sqlite3_step(begin), db, "begin");
    sqlite3_reset(begin);
    sqlite3_bind_blob(ins, 1, k.bytes.data(), 16, SQLITE_STATIC);
    sqlite3_bind_text(ins, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    check_sql(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
    check_sql(sqlite3_step(commit), db, "commit");
    sqlite3_reset(commit);
    lat.push_back(seconds(Clock::now() - t0));
  }
  const double mean = seconds(Clock::now() - start) / static_cast<double>(n);
  sqlite3_finalize(begin);
  sqlite3_finalize(ins);
  sqlite3_finalize(commit);
  sqlite3_close(db);
  return {mean, median(lat)};
}

// Writes the log that 100,000 single-insert commits produce, without 100,000 flushes.
void build_tally_log(const fs::path& dir) {
  fs::create_directories(dir);
  base::Bytes log;
  for (std::uint64_t i = 0; i < kReplayRows; ++i) {
    base::Bytes diff;
    tallydb::write_frame(diff, [&](base::codec::VarintWriter& w) {
      tallydb::encode_diff<0>(w, key_of(i), value_of(i));
    });
    base::Bytes events;
    tallydb::encode_framed_event(events, tallydb::Event{0, std::nullopt, diff});
    tallydb::encode_framed_entry(log, tallydb::EventsEntry{i + 1, events});
  }
  std::ofstream(dir / "db.0.log", std::ios::binary)
      .write(reinterpret_cast<const char*>(log.data()), static_cast<std::streamsize>(log.size()));
}

void build_sqlite_rows(const fs::path& file) {
  sqlite3* db = open_sqlite(file);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins;
  sqlite3_prepare_v2(db, "INSERT INTO kv (k, v) VALUES (?, ?)", -1, &ins, nullptr);
  for (std::uint64_t i = 0; i < kReplayRows; ++i) {
    const auto k = key_of(i);
    const auto v = value_of(i);
    sqlite3_bind_blob(ins, 1, k.bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    check_sql(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

double bench_tally_replay(const fs::path& dir) {
  const auto t0 = Clock::now();
  auto db = Db::open({.path = dir});
  const double s = seconds(Clock::now() - t0);
  check(db.has_value() && db->table<0>().get().size() == kReplayRows, "tallydb replay");
  return s;
}

double bench_sqlite_read(const fs::path& file) {
  const auto t0 = Clock::now();
  sqlite3* db = open_sqlite(file);
  std::unordered_map<base::Uuid, std::string, tallydb::UuidHasher> map;
  sqlite3_stmt* sel;
  sqlite3_prepare_v2(db, "SELECT k, v FROM kv", -1, &sel, nullptr);
  while (sqlite3_step(sel) == SQLITE_ROW) {
    base::Uuid k;
    std::copy_n(static_cast<const std::uint8_t*>(sqlite3_column_blob(sel, 0)), 16, k.bytes.begin());
    map.insert_or_assign(k, std::string(reinterpret_cast<const char*>(sqlite3_column_text(sel, 1)),
                                        static_cast<std::size_t>(sqlite3_column_bytes(sel, 1))));
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);
  const double s = seconds(Clock::now() - t0);
  check(map.size() == kReplayRows, "sqlite read");
  return s;
}

// What a compacted log would save. Every open replays the whole active log, one record per
// transaction ever committed; a log rotated into a snapshot would start with one record holding
// the same content. `files` inserts of about one file's metadata each, as separate records and as
// one snapshot record, both replayed into memory.
constexpr std::size_t kMetadataSize = 400;

void build_history_and_snapshot(const fs::path& history, const fs::path& snapshot,
                                std::size_t files) {
  fs::create_directories(history);
  fs::create_directories(snapshot);
  base::Bytes log, all_diffs;
  const std::string meta(kMetadataSize, 'm');
  for (std::uint64_t i = 0; i < files; ++i) {
    base::Bytes diff;
    tallydb::write_frame(diff, [&](base::codec::VarintWriter& w) {
      tallydb::encode_diff<0>(w, key_of(i), meta);
    });
    all_diffs.insert(all_diffs.end(), diff.begin(), diff.end());
    base::Bytes events;
    tallydb::encode_framed_event(events, tallydb::Event{0, std::nullopt, diff});
    tallydb::encode_framed_entry(log, tallydb::EventsEntry{i + 1, events});
  }
  auto write = [](const fs::path& p, const base::Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  write(history / "db.0.log", log);
  base::Bytes events, snap;
  tallydb::encode_framed_event(events, tallydb::Event{0, files, all_diffs});
  tallydb::encode_framed_entry(snap, tallydb::EventsEntry{files, events});
  write(snapshot / ("db." + std::to_string(files) + ".log"), snap);
}

double bench_open(const fs::path& dir, std::size_t rows) {
  const auto t0 = Clock::now();
  auto db = Db::open({.path = dir});
  const double s = seconds(Clock::now() - t0);
  check(db.has_value() && db->table<0>().get().size() == rows, "tallydb open");
  return s;
}

// A value as large in memory as a file's metadata.
using Wide = std::array<std::uint64_t, 80>;
using WideDb = tallydb::Schema<tallydb::LookupTable<base::Uuid, Wide>>;
constexpr std::size_t kWriteRows = 100000;

Wide wide_of(std::uint64_t i) {
  Wide w{};
  for (std::size_t k = 0; k < w.size(); ++k) w[k] = i * 31 + k;
  return w;
}

// Small blocks and mapped ones (a large vector is mapped on its own).
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct WriteMemory {
  double heap_per_record = 0;  // bytes the writes took, the pending record among them
  double log_per_record = 0;   // bytes of the committed record
};

// `how`: 0 overwrites rows read in place from the cache, 1 overwrites values read from the log,
// 2 inserts keys not stored, 3 writes each of kManyKeys values read from the log many times.
constexpr std::uint64_t kManyKeys = 100;
WriteMemory bench_write_memory(const fs::path& dir, int how) {
  {
    auto db = WideDb::open({.path = dir, .create_dir = true});
    check(db.has_value(), "wide open");
    auto tx = db->begin_transaction();
    check(tx.has_value(), "wide begin");
    for (std::uint64_t i = 0; i < kWriteRows; ++i)
      check(db->table<0>().insert(key_of(i), wide_of(i)).has_value(), "wide insert");
    check(db->commit_transaction(std::move(*tx)).has_value(), "wide commit");
    if (how == 0) check(db->save_cache().has_value(), "wide cache");
  }
  auto db = WideDb::open({.path = dir});
  check(db.has_value(), "wide reopen");
  const std::uint64_t log_before = fs::file_size(db->log().path());
  auto tx = db->begin_transaction();
  check(tx.has_value(), "wide begin");
  const std::size_t before = heap_in_use();
  for (std::uint64_t i = 0; i < kWriteRows; ++i) {
    const std::uint64_t k = how == 2 ? i + kWriteRows : how == 3 ? i % kManyKeys : i;
    check(db->table<0>().put(key_of(k), wide_of(i + 7)).has_value(), "wide write");
  }
  const std::size_t after = heap_in_use();
  check(db->commit_transaction(std::move(*tx)).has_value(), "wide commit");
  const std::uint64_t log_after = fs::file_size(db->log().path());
  return {static_cast<double>(after - before) / kWriteRows,
          static_cast<double>(log_after - log_before) / kWriteRows};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path parent = argc > 1 ? fs::path(argv[1]) : fs::current_path();
  const std::size_t commits = argc > 2 ? std::stoul(argv[2]) : 500;
  std::string templ = (parent / "tallydb-bench-XXXXXX").string();
  check(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
  const fs::path root = templ;

  // Interleave the two so that a change in the disk's behaviour during the run hits both.
  double t_mean = 0, t_med = 0, s_mean = 0, s_med = 0;
  for (int round = 0; round < 2; ++round) {
    auto [tm, tmed] =
        bench_tally_commits(root / ("tally-commit-" + std::to_string(round)), commits / 2);
    auto [sm, smed] = bench_sqlite_commits(
        root / ("sqlite-commit-" + std::to_string(round) + ".db"), commits / 2);
    t_mean += tm / 2, t_med += tmed / 2, s_mean += sm / 2, s_med += smed / 2;
  }
  std::printf("commit latency (%zu transactions, flushed each):\n", commits);
  std::printf("  tallydb  mean %8.1f us  median %8.1f us\n", t_mean * 1e6, t_med * 1e6);
  std::printf("  sqlite   mean %8.1f us  median %8.1f us\n", s_mean * 1e6, s_med * 1e6);
  std::printf("  ratio    mean %8.3f     median %8.3f     (goal <= 1.2)\n", t_mean / s_mean,
              t_med / s_med);

  build_tally_log(root / "tally-replay");
  build_sqlite_rows(root / "sqlite-replay.db");
  // Median of five alternating runs, each from the page cache.
  std::vector<double> t_runs, s_runs;
  for (int i = 0; i < 5; ++i) {
    t_runs.push_back(bench_tally_replay(root / "tally-replay"));
    s_runs.push_back(bench_sqlite_read(root / "sqlite-replay.db"));
  }
  const double t_rep = median(t_runs), s_rep = median(s_runs);
  std::printf("replay of %zu records into memory:\n", kReplayRows);
  std::printf("  tallydb  %8.1f ms\n  sqlite   %8.1f ms\n", t_rep * 1e3, s_rep * 1e3);
  std::printf("  ratio    %8.3f     (goal < 1)\n", t_rep / s_rep);

  std::printf("open of a log of one-file transactions against a snapshot of the same files:\n");
  for (std::size_t files : {std::size_t{10000}, std::size_t{100000}}) {
    const fs::path h = root / ("history-" + std::to_string(files));
    const fs::path sn = root / ("snapshot-" + std::to_string(files));
    build_history_and_snapshot(h, sn, files);
    std::vector<double> h_runs, s_runs;
    for (int i = 0; i < 5; ++i) {
      h_runs.push_back(bench_open(h, files));
      s_runs.push_back(bench_open(sn, files));
    }
    const double hr = median(h_runs), sr = median(s_runs);
    std::printf("  %6zu files  log %7.1f MB %8.1f ms   snapshot %7.1f MB %8.1f ms   ratio %6.2f\n",
                files, static_cast<double>(fs::file_size(h / "db.0.log")) / 1e6, hr * 1e3,
                static_cast<double>(fs::file_size(sn / ("db." + std::to_string(files) + ".log"))) /
                    1e6,
                sr * 1e3, hr / sr);
  }

  std::printf("heap of one write transaction of %zu records of %zu bytes, per record:\n",
              kWriteRows, sizeof(Wide));
  const char* names[] = {"overwriting cached rows", "overwriting values from the log",
                         "inserting new keys", "many writes to each of 100 keys"};
  for (int how = 0; how < 4; ++how) {
    const WriteMemory m = bench_write_memory(root / ("wide-" + std::to_string(how)), how);
    std::printf("  %-32s %8.0f bytes   (its log record %6.0f bytes)\n", names[how],
                m.heap_per_record, m.log_per_record);
  }

  fs::remove_all(root);
  return 0;
}
