// Opening the core's database, next to SQLite opening the same data in the same run, on accounts
// of 10,000 and 100,000 notes of about 430 bytes, 100 a folder, built as a user builds them:
// `kestrelle account new`, `kestrelle import` of the folder of notes and `kestrelle sync` against
// the local server.
// SQLite holds the same live records (id, encoded record) in one table and reads them into the
// same kind of map, decoding each record.
// Also printed: the peak memory of a fresh process that opens each database and looks at every
// record, above that of one opening an empty database, next to the size of the live records; and
// what verifying every record's signature on open would cost.
//
//   core_open_bench [dir]      dir: where the databases go (default: /dev/shm, where the
//                              building's one flush a file is cheap; else the temporary directory)
//   core_open_bench --build data-dir files      only builds a like account, to profile on, by the
//                                              core's own transactions in this process (one a
//                                              file, as an import writes them, then the sync's
//                                              two records of what the server took): quicker
//   core_open_bench --verify-reads data-dir     on an account made by --build: what verifying the
//                                              signatures of only the records a command reads
//                                              would add to it (the records a path lookup and a
//                                              whole listing are handed, the time to verify them,
//                                              and those commands as whole processes)
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <fstream>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/uuid.h"
#include "support/test_server.h"
#include "user_account.h"
#include "ks/core/core_db.h"
#include "ks/core/db_damage.h"
#include "ks/core/transactions.h"
#include "ks/model/digest.h"
#include "ks/model/document_content.h"
#include "ks/service/files_frame.h"
#include "ks/start/start.h"
#include "ks/tree/edits.h"
#include "ks/model/meta_builders.h"
#include "ks/model/signed.h"
#include "ks/runtime/parallel_map.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_keys.h"
#include "tallydb/check_sum.h"
#include "tallydb/frame.h"
#include "tallydb/tables_cache.h"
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

// The log of an account that imported `files` notes and synced once, written by the core
// itself: folders of 100 documents under the root, one write transaction a file, each staging
// the new file's signed metadata with its content's HMAC and size, signed a second time as the
// import signs it; then the two records of the first sync's push. The data directory should be
// on a file system where a flush is cheap (tmpfs): each commit forces its record to disk.
void build_log(const fs::path& data, std::size_t files) {
  ks::core::Config c;
  c.writeable_path = data.string();
  auto b = ks::start::init_blocking(c, {.status = false});
  check(b.has_value(), "start the core");
  const ks::core::Ks& core = b->core;
  m::Account account{"bench", "http://127.0.0.1:1", m::SecretKey::generate()};
  auto root = m::new_root_meta(account);
  check(root.has_value(), "root");
  auto signed_root = m::sign_file_metadata_with_account(std::move(*root), account);
  check(signed_root.has_value(), "sign the root");
  const base::Uuid root_id = ks::tree::signed_id(*signed_root);
  auto stored = ks::core::in_write_transaction(
      core, [&](ks::core::WriteTx& tx) -> ks::Result<void> {
    (void)tx->table<ks::core::kAccount>().set(account);
    (void)tx->table<ks::core::kRoot>().set(root_id);
    (void)tx->table<ks::core::kBaseMetadata>().insert(root_id, std::move(*signed_root));
    return {};
  });
  check(stored.has_value() && core.keychain.cache_account(account).has_value(), "account");

  // Each file's record is made as the import makes it (staged on the local view, signed again
  // with its content's HMAC and size) in one transaction that is then abandoned, since a view
  // made afresh for every file costs time in proportion to the tree; then each record is
  // committed in a transaction of its own, as the import commits it.
  std::vector<m::SignedMeta> records;
  {
    auto tx = ks::core::rw_transaction(core);
    check(tx.has_value(), "begin");
    auto view = ks::service::local_view(tx->db());
    auto keychain = core.keychain;
    auto make = [&](const base::Uuid& parent, const std::string& name,
                    const base::Bytes* content) -> base::Uuid {
      const base::Uuid id = base::Uuid::new_v4();
      const m::AesKey key = m::new_aes_key();
      m::FileType type = content ? m::FileType(m::file_type::Document{})
                                 : m::FileType(m::file_type::Folder{});
      auto s = ks::tree::stage_new_file(view, id, key, parent, name, std::move(type),
                                        std::nullopt, keychain);
      check(s.has_value(), "stage a file");
      if (content) {
        auto e = m::encrypt_document(key, *content);
        check(e.has_value(), "encrypt");
        m::Meta meta = ks::tree::meta_of(*s);
        m::meta_doc_hmac(meta) = e->hmac;
        m::meta_doc_size(meta) = e->body.value.size();
        s = ks::tree::sign_meta(std::move(meta), keychain);
        check(s.has_value(), "sign");
      }
      records.push_back(*s);
      check(ks::tree::detail::commit_one(view, std::move(*s), keychain,
                                         ks::tree::CommitWithoutValidation{})
                .has_value(),
            "stage");
      return id;
    };
    std::string text;
    while (text.size() < 1500) text += "A line of a note, about the length of a real one. ";
    const base::Bytes content(text.begin(), text.end());
    constexpr std::size_t kPerFolder = 100;
    base::Uuid folder = root_id;
    for (std::size_t i = 0; i < files; ++i) {
      if (i % kPerFolder == 0)
        folder = make(root_id, "folder " + std::to_string(i / kPerFolder), nullptr);
      make(folder, "note " + std::to_string(i) + ".md", &content);
    }
    check(tx->abort().has_value(), "abort");
  }
  for (auto& r : records) {
    auto done = ks::core::in_write_transaction(
        core, [&](ks::core::WriteTx& tx) -> ks::Result<void> {
          const base::Uuid id = ks::tree::signed_id(r);
          auto& local = tx->table<ks::core::kLocalMetadata>();
          if (!local.insert(id, std::move(r))) return ks::fail(ks::KsErrKind::unexpected("insert"));
          return {};
        });
    check(done.has_value(), "commit a file");
  }

  // The first sync, as its push records what the server took: the metadata without the
  // documents' fields first (signed anew), then, once the bodies are up, the files as they are;
  // each in one transaction. The writes are those of the sync's promotion of pushed files (the
  // base takes the pushed value, the local value is written again, and dropped where it is the
  // pushed one), made here directly: the promotion itself takes minutes at these sizes.
  auto promote = [&](bool with_docs) {
    auto done = ks::core::in_write_transaction(
      core, [&](ks::core::WriteTx& tx) -> ks::Result<void> {
      auto& base = tx->table<ks::core::kBaseMetadata>();
      auto& local = tx->table<ks::core::kLocalMetadata>();
      for (const auto& id : local.keys()) {
        const m::SignedMeta kept = *local.get(id);
        m::Meta meta = ks::tree::meta_of(kept);
        if (!with_docs) {
          const m::SignedMeta* synced = base.get(id);
          const m::Meta* was = synced ? &ks::tree::meta_of(*synced) : nullptr;
          m::meta_doc_hmac(meta) = was ? m::meta_doc_hmac(*was) : std::nullopt;
          m::meta_doc_size(meta) = was ? m::meta_doc_size(*was) : std::nullopt;
        }
        auto pushed = ks::tree::sign_meta(std::move(meta), core.keychain);
        if (!pushed) return std::unexpected(std::move(pushed.error()));
        const bool unchanged = with_docs;
        check(base.insert(id, std::move(*pushed)).has_value(), "base insert");
        check(local.insert(id, kept).has_value(), "local insert");
        if (unchanged) check(local.remove(id).has_value(), "local remove");
      }
      return {};
    });
    check(done.has_value(), "record the pushed files");
  };
  promote(false);
  promote(true);
}

// An account of `files` notes built by the user's commands against `server`; the notes are
// written under `notes` first.
void build_by_user(const test_support::TestServer& server, const fs::path& data,
                   const fs::path& notes, std::size_t files) {
  const std::string bin = KESTRELLE_BIN;
  bench_support::write_notes(notes, files, std::max<std::size_t>(1, files / 100), 430);
  check(bench_support::new_account(bin, data, server.base_url()), "kestrelle account new");
  auto built = bench_support::import_and_sync(bin, data, notes);
  check(built.has_value(), "kestrelle import and sync");
  std::printf("  kestrelle import of %zu notes %.0f ms, then sync %.0f ms\n", files,
              built->import_ms, built->sync_ms);
  fs::remove_all(notes);
}

// Every live record of the database, read back as the core stores it.
std::vector<m::SignedMeta> live_records(const fs::path& data) {
  auto db = ks::core::open_core_db_read_only(data.string());
  check(db.has_value(), "open");
  std::vector<m::SignedMeta> out;
  for (const auto* table : {&db->table<ks::core::kBaseMetadata>(),
                            &db->table<ks::core::kLocalMetadata>()})
    for (const auto& [id, f] : table->get()) out.push_back(f);
  return out;
}

base::Bytes encoded(const m::SignedMeta& s) { return base::codec::encode_varint(s); }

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

std::size_t record_count(const ks::core::CoreV5& db) {
  return db.table<ks::core::kBaseMetadata>().get().size() +
         db.table<ks::core::kLocalMetadata>().get().size();
}

double open_core(const fs::path& data, std::size_t records) {
  const auto t0 = Clock::now();
  auto db = ks::core::open_core_db_read_only(data.string());
  const double took = ms(Clock::now() - t0);
  check(db.has_value() && record_count(*db) == records, "open");
  return took;
}

double open_sqlite(const fs::path& file, std::size_t records) {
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
  check(map.size() == records, "sqlite read");
  return took;
}

// The peak resident memory, in MiB, of a fresh process (this program again) that opens the
// database in `data`, reads every record once, and ends.
double peak_of_open(const char* self, const fs::path& data) {
  int fds[2];
  check(::pipe(fds) == 0, "pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execl(self, self, "--open-peak", data.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  double mib = -1;
  char text[64] = {};
  if (::read(fds[0], text, sizeof text - 1) > 0) mib = std::strtod(text, nullptr);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0 && mib > 0, "the measured open");
  return mib;
}

int open_peak_main(const char* data) {
  auto db = ks::core::open_core_db_read_only(data);
  if (!db) return 1;
  // Every record is looked at once, as a command that walks the tree does.
  std::size_t matching = 0;
  for (const auto* table : {&db->table<ks::core::kBaseMetadata>(),
                            &db->table<ks::core::kLocalMetadata>()})
    for (const auto& id : table->keys())
      matching += m::meta_id(ks::tree::meta_of(*table->get(id))) == id;
  // The high-water mark of this program's own memory: getrusage would also count the memory of
  // the process this one was forked from, which it had before the exec.
  std::ifstream status("/proc/self/status");
  std::string line;
  double kib = -1;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) kib = std::strtod(line.c_str() + 6, nullptr);
  std::printf("%.3f %zu\n", kib / 1024.0, matching);
  return kib > 0 ? 0 : 1;
}

// The local view, noting every record it hands out: what a command reads of the tree.
template <class T>
struct CountingTree {
  T tree;
  std::shared_ptr<std::unordered_set<base::Uuid, tallydb::UuidHasher>> read;
  const m::SignedMeta* maybe_find(const base::Uuid& id) const {
    const m::SignedMeta* f = tree.maybe_find(id);
    if (f) read->insert(id);
    return f;
  }
  std::vector<base::Uuid> tree_ids() const { return tree.tree_ids(); }
};

int verify_reads_main(const fs::path& data) {
  ks::core::Config c;
  c.writeable_path = data.string();
  auto b = ks::start::init_blocking(c, {.status = false});
  check(b.has_value(), "start the core");
  const ks::core::Ks& core = b->core;
  auto tx = ks::core::ro_transaction(core);
  const ks::core::CoreV5& db = tx.db();
  const base::Uuid root = *db.table<ks::core::kRoot>().get();
  const std::size_t records = record_count(db);
  auto layers = [&] {
    return ks::tree::stage(ks::tree::CoreTree(&db.table<ks::core::kBaseMetadata>()),
                           ks::tree::CoreTree(&db.table<ks::core::kLocalMetadata>()));
  };
  using Counted = CountingTree<decltype(layers())>;
  std::printf("signatures a command would verify if only the records it reads were verified, "
              "%zu records (--build layout: folders of 100 notes)\n", records);
  // Runs `work` over a fresh counting view; the records it read and the milliseconds it took.
  auto reads_of = [&](const char* what, auto&& work) {
    auto read = std::make_shared<std::unordered_set<base::Uuid, tallydb::UuidHasher>>();
    ks::tree::CachingTree<Counted> view(Counted{layers(), read});
    auto keychain = core.keychain;
    const auto t0 = Clock::now();
    check(work(view, keychain), what);
    const double took = ms(Clock::now() - t0);
    std::vector<const m::SignedMeta*> metas;
    for (const auto& id : *read) metas.push_back(view.maybe_find(id));
    const auto t1 = Clock::now();
    for (const auto* f : metas) check(m::verify(*f).has_value(), "verify");
    const double one = ms(Clock::now() - t1);
    const auto t2 = Clock::now();
    auto ok = ks::runtime::parallel_map(metas, 8, [](const m::SignedMeta* f) {
      return m::verify(*f).has_value();
    });
    const double par = ms(Clock::now() - t2);
    check(std::all_of(ok.begin(), ok.end(), [](bool v) { return v; }), "verify");
    std::printf("  %-34s reads %6zu records in %7.1f ms; verifying them: %7.1f ms on one thread, "
                "%6.1f ms on up to 8\n",
                what, metas.size(), took, one, par);
  };
  // A note half-way through the account.
  const std::size_t folder = records / 101 / 2;
  const std::string folder_path = "/folder " + std::to_string(folder) + "/";
  const std::string note = folder_path + "note " + std::to_string(folder * 100 + 42) + ".md";
  reads_of("path lookup and key (cat, write)", [&](auto& view, auto& keychain) {
    auto id = ks::tree::find_by_path(view, note, root, keychain);
    return id && ks::tree::decrypt_key(view, *id, keychain).has_value();
  });
  reads_of("every path (list -r)", [&](auto& view, auto& keychain) {
    return ks::tree::list_paths_tree(view, std::nullopt, keychain).has_value();
  });
  {
    // What every open checks instead (ks/core/db_damage.h).
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = Clock::now();
      check(!ks::core::find_table_damage(db), "no damage");
      runs.push_back(ms(Clock::now() - t0));
    }
    std::printf("  the damage checks of every open (ids, root, cut-off files): %.2f ms\n",
                median(runs));
  }
  // The same commands as whole processes, for scale: medians of 5.
  const auto env = bench_support::user_env(data);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"list", folder_path}, std::vector<std::string>{"list", "-r"}}) {
    std::vector<double> runs;
    args.insert(args.begin(), KESTRELLE_BIN);
    for (int i = 0; i < 5; ++i) {
      auto r = bench_support::run(args, env);
      check(r.has_value(), "run kestrelle");
      runs.push_back(r->ms);
    }
    std::string shown;
    for (std::size_t i = 1; i < args.size(); ++i) shown += " " + args[i];
    std::printf("  kestrelle%-24s %7.1f ms as a whole process\n", shown.c_str(), median(runs));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--open-peak") return open_peak_main(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "--verify-reads") return verify_reads_main(argv[2]);
  if (argc == 4 && std::string_view(argv[1]) == "--build") {
    // A data directory to profile commands on: `kestrelle` with KESTRELLE_PATH set to it.
    build_log(argv[2], std::strtoul(argv[3], nullptr, 10));
    return 0;
  }
  // Building the logs commits (and flushes) one record a file: on tmpfs, when there is one.
  const fs::path parent = argc > 1                      ? fs::path(argv[1])
                          : fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                         : fs::temp_directory_path();
  std::string templ = (parent / "core-open-bench-XXXXXX").string();
  check(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
  const fs::path root = templ;

  std::printf("open of the core's database (kestrelle import of the notes, then sync) "
              "against SQLite reading the same records into a map; medians of 5 alternating "
              "runs from the page cache\n");
  // A process that opens an empty database: what every process costs before its records.
  const fs::path empty = root / "empty";
  {
    ks::core::Config c;
    c.writeable_path = empty.string();
    check(ks::start::init_blocking(c, {.status = false}).has_value(), "empty database");
  }
  const double floor = peak_of_open(argv[0], empty);
  // The local server keeps its data beside the databases; its cap leaves room for every note.
  setenv("TMPDIR", root.c_str(), 1);
  test_support::TestServer server(
      {"--free-data-cap", std::to_string(std::uint64_t{1} << 36)});
  for (std::size_t files : {std::size_t{10000}, std::size_t{100000}}) {
    const fs::path data = root / ("data-" + std::to_string(files));
    const fs::path sql = root / ("sqlite-" + std::to_string(files) + ".db");
    const auto t0 = Clock::now();
    build_by_user(server, data, root / ("notes-" + std::to_string(files)), files);
    const auto metas = live_records(data);
    build_sqlite(sql, metas);
    std::size_t live = 0;
    for (const auto& f : metas) live += encoded(f).size() + 16;
    // The first command after the sync opens the database read-write and so brings the tables'
    // cache up to date; every later open reads it and replays only the log's tail.
    check(ks::core::open_core_db(data.string()).has_value(), "the first read-write open");
    const fs::path cache = data / "CoreV5" / tallydb::kTablesCacheName;
    check(fs::exists(cache), "the tables cache");
    const double log_bytes = static_cast<double>(fs::file_size(data / "CoreV5" / "db.0.log"));
    std::printf("  %zu files built in %.0f ms: %zu records, log %.1f MB (%.0f bytes a record), "
                "live records %.1f MB (%.0f bytes each)\n",
                files, ms(Clock::now() - t0), metas.size(), log_bytes / 1e6,
                log_bytes / static_cast<double>(metas.size()), static_cast<double>(live) / 1e6,
                static_cast<double>(live) / static_cast<double>(metas.size()));
    std::fflush(stdout);
    std::vector<double> ours, peer;
    for (int i = 0; i < 5; ++i) {
      ours.push_back(open_core(data, metas.size()));
      peer.push_back(open_sqlite(sql, metas.size()));
    }
    const double o = median(ours), p = median(peer);
    std::printf("  %6zu files  open %8.1f ms  sqlite %8.1f ms  ratio %5.2f  (goal <= 1.0; cache "
                "%.1f MB)\n",
                files, o, p, o / p, static_cast<double>(fs::file_size(cache)) / 1e6);
    {
      // Without the cache: the whole history replayed, as every open did before it; and what a
      // digest of every byte of the log would add to an open that checks a cache against it.
      const fs::path aside = root / "cache-aside";
      fs::rename(cache, aside);
      std::vector<double> whole;
      for (int i = 0; i < 3; ++i) whole.push_back(open_core(data, metas.size()));
      fs::rename(aside, cache);
      std::ifstream in(data / "CoreV5" / "db.0.log", std::ios::binary);
      const std::string all((std::istreambuf_iterator<char>(in)), {});
      const base::ByteView bytes(reinterpret_cast<const std::uint8_t*>(all.data()), all.size());
      const auto t0 = Clock::now();
      volatile auto crc = ::crc32_z(0, bytes.data(), bytes.size());
      const double crc_ms = ms(Clock::now() - t0);
      const auto t1 = Clock::now();
      volatile auto sha = ks::model::sha256(bytes)[0];
      const double sha_ms = ms(Clock::now() - t1);
      (void)crc;
      (void)sha;
      std::printf("  %6zu files  open replaying the whole log (no cache) %8.1f ms, ratio %5.2f; "
                  "a digest of all %.1f MB of it: CRC-32 %.1f ms, SHA-256 %.1f ms (in memory)\n",
                  files, median(whole), median(whole) / p, log_bytes / 1e6, crc_ms, sha_ms);
      // The check of the cache's own bytes on every open: zlib's CRC-32 (what it was) next to
      // the CRC-32C it has now.
      std::ifstream cin(cache, std::ios::binary);
      const std::string cached((std::istreambuf_iterator<char>(cin)), {});
      const base::ByteView cbytes(reinterpret_cast<const std::uint8_t*>(cached.data()),
                                  cached.size());
      std::vector<double> zlib_ms, c_ms;
      for (int i = 0; i < 5; ++i) {
        const auto a = Clock::now();
        volatile auto z = ::crc32_z(0, cbytes.data(), cbytes.size());
        zlib_ms.push_back(ms(Clock::now() - a));
        const auto b = Clock::now();
        volatile auto c = tallydb::crc32c(0, cbytes);
        c_ms.push_back(ms(Clock::now() - b));
        (void)z;
        (void)c;
      }
      std::printf("  %6zu files  the check of the %.1f MB cache: CRC-32 (zlib) %.2f ms, CRC-32C "
                  "%.2f ms (medians of 5, in memory)\n",
                  files, static_cast<double>(cbytes.size()) / 1e6, median(zlib_ms), median(c_ms));
    }
    const double peak = peak_of_open(argv[0], data);
    const double live_mib = static_cast<double>(live) / 1048576.0;
    std::printf("  peak memory of a process opening it: %.1f MiB, %.1f MiB above one opening an "
                "empty database; live records %.1f MiB: (peak - empty) / live %.2f (goal <= 2)\n",
                peak, peak - floor, live_mib, (peak - floor) / live_mib);
    if (files == 10000) {
      // What verifying every record on an ordinary open would add.
      const auto t1 = Clock::now();
      for (const auto& f : metas) check(m::verify(f).has_value(), "verify");
      const double one = ms(Clock::now() - t1);
      const auto t2 = Clock::now();
      auto all = ks::runtime::parallel_map(metas, 8, [](const m::SignedMeta& f) {
        return m::verify(f).has_value();
      });
      const double par = ms(Clock::now() - t2);
      check(std::all_of(all.begin(), all.end(), [](bool b) { return b; }), "verify");
      std::printf("  verifying %zu signatures: %.1f ms on one thread, %.1f ms on up to 8\n",
                  metas.size(), one, par);
    }
    std::fflush(stdout);
  }
  server.stop();
  fs::remove_all(root);
  return 0;
}
