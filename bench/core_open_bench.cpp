// Opening the core's database, next to SQLite opening the same data in the same run, on accounts
// of 10,000 and 100,000 files. The log is the one an import leaves: one transaction a file, each
// inserting one signed metadata record of a real size. SQLite holds the same records (id, encoded
// record) in one table and reads them into the same kind of map, decoding each record.
// Also printed: the peak memory of a process that opens the 10,000-file database, next to the
// size of what it holds; and what verifying every record's signature on open would cost.
//
//   core_open_bench [dir]      dir: where the databases go (default: the temporary directory)
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <vector>

#include "base/uuid.h"
#include "ks/core/core_db.h"
#include "ks/model/meta_builders.h"
#include "ks/model/signed.h"
#include "ks/runtime/parallel_map.h"
#include "ks/tree/tree.h"
#include "tallydb/frame.h"
#include "tallydb/views/diff.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace m = ks::model;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "core_open_bench: %s failed\n", what);
    std::exit(1);
  }
}

// `files` documents under one root, each signed by the account as the import signs them.
std::vector<m::SignedMeta> make_files(std::size_t files) {
  m::Account account{"bench", "http://127.0.0.1:1", m::SecretKey::generate()};
  auto root = m::new_root_meta(account);
  check(root.has_value(), "root");
  const base::Uuid root_id = m::meta_id(*root);
  std::vector<std::size_t> idx(files);
  for (std::size_t i = 0; i < files; ++i) idx[i] = i;
  return ks::runtime::parallel_map(idx, 8, [&](std::size_t i) {
    m::Meta meta = *root;
    m::meta_id(meta) = base::Uuid::new_v4();
    m::meta_parent(meta) = root_id;
    m::meta_file_type(meta) = m::file_type::Document{};
    // A name of a real note's length in place of the root's.
    auto& name = m::meta_name(meta);
    name.encrypted_value.value.resize(48, static_cast<std::uint8_t>(i));
    m::meta_doc_size(meta) = 1000 + i;
    m::meta_doc_hmac(meta) = m::Hmac{};
    auto s = m::sign_file_metadata_with_account(std::move(meta), account);
    check(s.has_value(), "sign");
    return std::move(*s);
  });
}

base::Bytes encoded(const m::SignedMeta& s) { return base::codec::encode_varint(s); }

void build_log(const fs::path& dir, const std::vector<m::SignedMeta>& files) {
  fs::create_directories(dir);
  base::Bytes log;
  std::uint64_t seq = 0;
  for (const auto& f : files) {
    base::Bytes diff;
    tallydb::write_frame(diff, [&](base::codec::VarintWriter& w) {
      tallydb::encode_diff<0>(w, ks::tree::signed_id(f), f);
    });
    base::Bytes events;
    tallydb::encode_framed_event(events, tallydb::Event{ks::core::kLocalMetadata, std::nullopt, diff});
    tallydb::encode_framed_entry(log, tallydb::EventsEntry{++seq, events});
  }
  std::ofstream(dir / "db.0.log", std::ios::binary)
      .write(reinterpret_cast<const char*>(log.data()), static_cast<std::streamsize>(log.size()));
}

void check_sql(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "core_open_bench: %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void build_sqlite(const fs::path& file, const std::vector<m::SignedMeta>& files) {
  sqlite3* db = nullptr;
  check_sql(sqlite3_open(file.c_str(), &db), db, "open");
  check_sql(sqlite3_exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE meta (k BLOB PRIMARY KEY, v BLOB)",
                         nullptr, nullptr, nullptr),
            db, "create");
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins;
  sqlite3_prepare_v2(db, "INSERT INTO meta (k, v) VALUES (?, ?)", -1, &ins, nullptr);
  for (const auto& f : files) {
    const auto& id = ks::tree::signed_id(f);
    const auto v = encoded(f);
    sqlite3_bind_blob(ins, 1, id.bytes.data(), 16, SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    check_sql(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

double open_core(const fs::path& data, std::size_t files) {
  const auto t0 = Clock::now();
  auto db = ks::core::open_core_db_read_only(data.string());
  const double took = ms(Clock::now() - t0);
  check(db.has_value() && db->table<ks::core::kLocalMetadata>().get().size() == files, "open");
  return took;
}

double open_sqlite(const fs::path& file, std::size_t files) {
  const auto t0 = Clock::now();
  sqlite3* db = nullptr;
  check_sql(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  std::unordered_map<base::Uuid, m::SignedMeta, tallydb::UuidHasher> map;
  sqlite3_stmt* sel;
  sqlite3_prepare_v2(db, "SELECT k, v FROM meta", -1, &sel, nullptr);
  while (sqlite3_step(sel) == SQLITE_ROW) {
    base::Uuid k;
    std::copy_n(static_cast<const std::uint8_t*>(sqlite3_column_blob(sel, 0)), 16, k.bytes.begin());
    base::ByteView v(static_cast<const std::uint8_t*>(sqlite3_column_blob(sel, 1)),
                     static_cast<std::size_t>(sqlite3_column_bytes(sel, 1)));
    auto meta = tallydb::decode_exact<m::SignedMeta>(v);
    check(meta.has_value(), "decode");
    map.insert_or_assign(k, std::move(*meta));
  }
  sqlite3_finalize(sel);
  sqlite3_close(db);
  const double took = ms(Clock::now() - t0);
  check(map.size() == files, "sqlite read");
  return took;
}

// The peak resident memory of a child process that opens the database, in MiB.
double peak_of_open(const fs::path& data, std::size_t files) {
  int fds[2];
  check(::pipe(fds) == 0, "pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    auto db = ks::core::open_core_db_read_only(data.string());
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    const double mib = db && db->table<ks::core::kLocalMetadata>().get().size() == files
                           ? static_cast<double>(after.ru_maxrss) / 1024.0
                           : -1;
    (void)!::write(fds[1], &mib, sizeof mib);
    ::_exit(0);
  }
  ::close(fds[1]);
  double mib = -1;
  (void)!::read(fds[0], &mib, sizeof mib);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return mib;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path parent = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string templ = (parent / "core-open-bench-XXXXXX").string();
  check(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
  const fs::path root = templ;

  std::printf("open of the core's database (one transaction a file) against SQLite reading the "
              "same records into a map; medians of 5 alternating runs from the page cache\n");
  for (std::size_t files : {std::size_t{10000}, std::size_t{100000}}) {
    const auto metas = make_files(files);
    const fs::path data = root / ("data-" + std::to_string(files));
    const fs::path sql = root / ("sqlite-" + std::to_string(files) + ".db");
    build_log(data / "CoreV5", metas);
    build_sqlite(sql, metas);
    std::vector<double> ours, peer;
    for (int i = 0; i < 5; ++i) {
      ours.push_back(open_core(data, files));
      peer.push_back(open_sqlite(sql, files));
    }
    const double o = median(ours), p = median(peer);
    const double log_mb = static_cast<double>(fs::file_size(data / "CoreV5" / "db.0.log")) / 1e6;
    std::printf("  %6zu files  log %6.1f MB  open %8.1f ms  sqlite %8.1f ms  ratio %5.2f  (goal "
                "%s)\n",
                files, log_mb, o, p, o / p, files == 10000 ? "<= 50 ms" : "<= 500 ms");
    if (files == 10000) {
      std::size_t live = 0;
      for (const auto& f : metas) live += encoded(f).size() + 16;
      const double peak = peak_of_open(data, files);
      std::printf("  peak memory of an open of %zu files: %.1f MiB; records %.1f MiB (peak / "
                  "records %.2f; the process itself counts)\n",
                  files, peak, static_cast<double>(live) / 1048576.0,
                  peak / (static_cast<double>(live) / 1048576.0));
      // What verifying every record on an ordinary open would add.
      const auto t0 = Clock::now();
      for (const auto& f : metas) check(m::verify(f).has_value(), "verify");
      const double one = ms(Clock::now() - t0);
      const auto t1 = Clock::now();
      auto all = ks::runtime::parallel_map(metas, 8, [](const m::SignedMeta& f) {
        return m::verify(f).has_value();
      });
      const double par = ms(Clock::now() - t1);
      check(std::all_of(all.begin(), all.end(), [](bool b) { return b; }), "verify");
      std::printf("  verifying %zu signatures: %.1f ms on one thread, %.1f ms on up to 8\n", files,
                  one, par);
    }
  }
  fs::remove_all(root);
  return 0;
}
