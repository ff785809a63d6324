// What one command of the built kestrelle costs as a whole process, next to peers measured in the
// same run, on accounts of 1,000 and 10,000 notes (or the sizes given); and the AES-GCM
// throughput of aes_encrypt next to `openssl speed`.
//
//   --version, new, cat of a small note and of a 1 MB document, list of one folder of 100 notes:
//              against `curl --version`, a process that loads a similar set of libraries;
//   list -r -l of the whole account:                                          against `ls -lR` of
//              the same folders and files on disk.
//
// Each account is built as a user builds one, against the local server: `kestrelle account new`,
// `kestrelle import` of a folder of notes of about 430 bytes (100 a folder) and a 1 MB document,
// then `kestrelle sync`. Runs are interleaved (ours, then the peer) and each figure is the median
// of the runs. Printed: milliseconds, the ratio to the peer, and each figure at the largest size
// over its figure at the smallest (the goals are in the last column); then each command's peak
// memory next to the size of the account's live records.
// Build with optimisations (CMAKE_BUILD_TYPE=Release) for figures that mean anything.
//
//   cli_bench [runs [sizes...]]   runs per figure (default 15, at least 15 for the reported
//                                 medians); sizes in notes (default 1000 10000; 100000 is the
//                                 largest the goals name)
//
//   KS_CLI_BENCH_DIR=dir      accounts are kept in dir/SIZE and used again by later runs, instead
//                             of being built afresh in a temporary directory (100,000 notes take
//                             minutes to import and sync)
//   KS_CLI_BENCH_BEFORE=bin   another kestrelle (say, an earlier build) measured in the same runs,
//                             interleaved with ours, on a copy of each account of its own (each
//                             program keeps the data as it writes it); printed as "before"
//   KS_CLI_BENCH_ONLY=a,b     only these commands (by their names in the table) besides --version
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/codec/varint.h"
#include "base/uuid.h"
#include "user_account.h"
#include "ks/core/core_db.h"
#include "ks/model/symkey.h"
#include "ks/tree/tree.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using bench_support::Clock;
using bench_support::ms;

constexpr std::size_t kNotesPerFolder = 100;
constexpr std::size_t kNoteBytes = 430;
constexpr std::size_t kBigDocument = 1'000'000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::optional<double> timed_run(const std::vector<std::string>& args,
                                const std::vector<std::string>& env) {
  auto r = bench_support::run(args, env);
  if (!r) return std::nullopt;
  return r->ms;
}

// The peak resident memory of a program, in MiB, as GNU time reports it.
std::optional<double> peak_of(const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const fs::path& report) {
  auto r = bench_support::run(args, env, {.peak_report = &report});
  if (!r) return std::nullopt;
  return r->peak_mib;
}

// An account of `files` notes in folders of 100 under "/notes" ("/notes/folder" the first) and
// a 1 MB document "/notes/big.md", built by the user's commands; the same files stay on disk
// under `source` for ls.
bool build_account(const std::string& api_url, const fs::path& data, const fs::path& source,
                   std::size_t files, std::size_t& live_bytes) {
  const std::string bin = KESTRELLE_BIN;
  bench_support::write_notes(source, files, std::max<std::size_t>(1, files / kNotesPerFolder),
                             kNoteBytes);
  std::string content;
  while (content.size() < kBigDocument) content += "a line of the big document, to be printed.\n";
  content.resize(kBigDocument);
  std::ofstream(source / "big.md", std::ios::binary) << content;
  if (!bench_support::new_account(bin, data, api_url)) {
    std::fprintf(stderr, "cli_bench: kestrelle account new failed\n");
    return false;
  }
  auto built = bench_support::import_and_sync(bin, data, source);
  if (!built) {
    std::fprintf(stderr, "cli_bench: kestrelle import or sync failed\n");
    return false;
  }
  std::printf("  kestrelle import %.0f ms, then sync %.0f ms\n", built->import_ms, built->sync_ms);
  // What the account holds: the live records as the log encodes them, with their keys.
  auto db = ks::core::open_core_db_read_only(data.string());
  if (!db) return false;
  live_bytes = 0;
  for (const auto* table : {&db->table<ks::core::kBaseMetadata>(),
                            &db->table<ks::core::kLocalMetadata>()})
    for (const auto& [id, f] : table->get()) live_bytes += base::codec::encode_varint(f).size() + 16;
  return true;
}

struct Figure {
  std::string name;
  double ours = 0, peer = 0;
  double peak_mib = 0;  // the median of our runs' peak memory
  double before = 0;    // the median of the other program's runs, when there is one
};

// `before`: another program to time in the same runs, on its own copy `before_data` of the
// account.
std::vector<Figure> measure(const fs::path& data, const fs::path& disk, std::size_t runs,
                            const std::string& before, const fs::path& before_data) {
  const std::string bin = KESTRELLE_BIN;
  const auto env = bench_support::user_env(data);
  const auto before_env = bench_support::user_env(before_data);
  const std::vector<std::string> curl = {"curl", "--version"};
  struct Case {
    std::string name;
    std::vector<std::string> ours, peer;
  };
  std::vector<Case> cases = {
      {"--version", {bin, "--version"}, curl},
      {"new", {bin, "new", "/new ?.md"}, curl},
      {"cat note", {bin, "cat", "/notes/folder/note 0.md"}, curl},
      {"cat 1 MB", {bin, "cat", "/notes/big.md"}, curl},
      {"list /folder", {bin, "list", "/notes/folder"}, curl},
      {"list -r -l", {bin, "list", "-r", "-l", "/"}, {"ls", "-lR", disk.string()}},
  };
  // KS_CLI_BENCH_ONLY: the commands to time, by name, comma-separated; --version always.
  if (const char* only = std::getenv("KS_CLI_BENCH_ONLY"); only && *only) {
    const std::string list = std::string(",") + only + ",";
    std::erase_if(cases, [&](const Case& c) {
      return c.name != "--version" && list.find("," + c.name + ",") == std::string::npos;
    });
  }
  std::map<std::string, std::vector<double>> ours, peers, peaks, befores;
  // Names no earlier run of the benchmark used: a kept account still holds those, and `new` of a
  // path that is there writes nothing.
  const std::string run_id = base::Uuid::new_v4().to_string().substr(0, 8);
  for (std::size_t r = 0; r < runs; ++r) {
    for (auto& c : cases) {
      auto args = c.ours;
      for (auto& a : args) {
        if (auto q = a.find('?'); q != std::string::npos)
          a.replace(q, 1, run_id + " " + std::to_string(r));
      }
      auto a = timed_run(args, env);
      auto p = timed_run(c.peer, env);
      if (!before.empty()) {
        auto other = args;
        other[0] = before;
        auto b = timed_run(other, before_env);
        if (!b) {
          std::fprintf(stderr, "cli_bench: %s failed (%s)\n", c.name.c_str(), before.c_str());
          std::exit(1);
        }
        befores[c.name].push_back(*b);
      }
      if (!a || !p) {
        std::fprintf(stderr, "cli_bench: %s failed (%s)\n", c.name.c_str(),
                     a ? c.peer[0].c_str() : "kestrelle");
        std::exit(1);
      }
      ours[c.name].push_back(*a);
      peers[c.name].push_back(*p);
    }
  }
  // Peak memory: three more runs of each (a new document name each time).
  for (std::size_t r = 0; r < 3; ++r) {
    for (auto& c : cases) {
      auto args = c.ours;
      for (auto& a : args) {
        if (auto q = a.find('?'); q != std::string::npos)
          a.replace(q, 1, run_id + " peak " + std::to_string(r));
      }
      auto peak = peak_of(args, env, data.parent_path() / "peak.txt");
      if (!peak) {
        std::fprintf(stderr, "cli_bench: %s failed under /usr/bin/time\n", c.name.c_str());
        std::exit(1);
      }
      peaks[c.name].push_back(*peak);
    }
  }
  std::vector<Figure> out;
  for (const auto& c : cases)
    out.push_back({c.name, median(ours[c.name]), median(peers[c.name]), median(peaks[c.name]),
                   befores[c.name].empty() ? 0 : median(befores[c.name])});
  return out;
}

// aes_encrypt of `size`-byte values, in bytes per second.
double aes_rate(std::size_t size) {
  const ks::model::AesKey key = ks::model::new_aes_key();
  const base::Bytes value(size, 0x5a);
  std::size_t done = 0;
  const auto t0 = Clock::now();
  Clock::duration spent{};
  while (spent < std::chrono::seconds(1)) {
    for (int i = 0; i < 1000; ++i) {
      auto e = ks::model::aes_encrypt(key, value);
      if (!e) std::exit(1);
      done += size;
    }
    spent = Clock::now() - t0;
  }
  return static_cast<double>(done) / std::chrono::duration<double>(spent).count();
}

// `openssl speed`'s figures for 16 B and 1 KiB blocks, in bytes per second.
std::optional<std::pair<double, double>> openssl_rates() {
  FILE* p = ::popen("openssl speed -aead -evp aes-256-gcm -seconds 1 -bytes 16 2>/dev/null; "
                    "openssl speed -aead -evp aes-256-gcm -seconds 1 -bytes 1024 2>/dev/null",
                    "r");
  if (!p) return std::nullopt;
  std::vector<double> rates;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    // The table's row: "AES-256-GCM   123456.78k" (thousands of bytes per second).
    std::string s = line;
    if (s.rfind("AES-256-GCM", 0) != 0 && s.rfind("aes-256-gcm", 0) != 0) continue;
    const auto k = s.find_last_of("0123456789.");
    const auto start = s.find_last_of(' ', k);
    if (k == std::string::npos || start == std::string::npos) continue;
    rates.push_back(std::strtod(s.c_str() + start + 1, nullptr) * 1000);
  }
  ::pclose(p);
  if (rates.size() != 2) return std::nullopt;
  return std::pair{rates[0], rates[1]};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t runs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 15;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1000, 10000};
  if (runs == 0 || std::find(sizes.begin(), sizes.end(), 0) != sizes.end()) {
    std::fprintf(stderr, "usage: cli_bench [runs [sizes...]]\n");
    return 2;
  }
  const char* kept = std::getenv("KS_CLI_BENCH_DIR");
  const char* before_env = std::getenv("KS_CLI_BENCH_BEFORE");
  const std::string before = before_env ? before_env : "";
  // Building an account commits (and flushes) one record a file: on tmpfs, when there is one.
  const fs::path work = kept && *kept ? fs::path(kept)
                        : (fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                        : fs::temp_directory_path()) /
                              ("ks-cli-bench-" + base::Uuid::new_v4().to_string());
  fs::create_directories(work);
  // The local server keeps its data in the same place; its cap leaves room for every note.
  std::unique_ptr<test_support::TestServer> server;
  {
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    setenv("TMPDIR", work.parent_path().c_str(), 1);
    server = std::make_unique<test_support::TestServer>(
        std::vector<std::string>{"--free-data-cap", std::to_string(std::uint64_t{1} << 34)});
    if (old) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
  }
  std::map<std::size_t, std::vector<Figure>> by_size;
  std::map<std::size_t, std::size_t> live;
  for (std::size_t files : sizes) {
    const fs::path top = work / std::to_string(files);
    const auto t0 = Clock::now();
    std::printf("account of %zu notes:\n", files);
    // A kept account is used again once it was built whole; a half-built one is built anew.
    const fs::path built_mark = top / "built";
    if (!kept || !fs::exists(built_mark)) {
      fs::remove_all(top);
      if (!build_account(server->base_url(), top / "data", top / "notes", files, live[files])) {
        std::fprintf(stderr, "cli_bench: cannot build the account of %zu files\n", files);
        if (!kept) fs::remove_all(work);
        return 1;
      }
      std::ofstream(built_mark) << live[files] << "\n";
    } else {
      std::ifstream(built_mark) >> live[files];
    }
    std::printf("account of %zu files ready in %.0f ms; log %.1f MB, live records %.1f MB\n",
                files, ms(Clock::now() - t0),
                static_cast<double>(fs::file_size(top / "data" / "CoreV5" / "db.0.log")) / 1e6,
                static_cast<double>(live[files]) / 1e6);
    std::fflush(stdout);
    // The other program's own copy of the account, made afresh for each run of the benchmark.
    const fs::path before_data = top / "before";
    if (!before.empty()) {
      fs::remove_all(before_data);
      fs::copy(top / "data", before_data, fs::copy_options::recursive);
    }
    by_size[files] = measure(top / "data", top / "notes", runs, before, before_data);
    if (!before.empty()) fs::remove_all(before_data);
  }
  if (!kept) fs::remove_all(work);

  const std::size_t lo = sizes.front(), hi = sizes.back();
  auto k = [](std::size_t n) {
    return n % 1000 == 0 ? std::to_string(n / 1000) + "k" : std::to_string(n);
  };
  std::printf("\nmedians of %zu interleaved runs (ms); peers: curl --version, and ls -lR%s\n", runs,
              before.empty() ? "" : "; before: KS_CLI_BENCH_BEFORE");
  std::printf("%-14s", "");
  for (std::size_t n : sizes) {
    std::printf(" %9s %9s %9s", (k(n) + " ours").c_str(), (k(n) + " peer").c_str(),
                (k(n) + " x").c_str());
    if (!before.empty())
      std::printf(" %9s %9s", (k(n) + " bef").c_str(), (k(n) + " bef x").c_str());
  }
  std::printf(" %10s  %s\n", (k(hi) + " / " + k(lo)).c_str(), "goals");
  for (std::size_t i = 0; i < by_size[lo].size(); ++i) {
    const auto& name = by_size[lo][i].name;
    std::printf("%-14s", name.c_str());
    for (std::size_t n : sizes) {
      const auto& f = by_size[n][i];
      std::printf(" %9.1f %9.1f %9.2f", f.ours, f.peer, f.ours / f.peer);
      if (!before.empty()) std::printf(" %9.1f %9.2f", f.before, f.before / f.peer);
    }
    const char* goal = name == "--version"    ? "<= 1.5x curl; 10k/1k <= 1.5"
                       : name == "list -r -l" ? "10k <= 3x ls -lR; 10k/1k <= 10"
                                              : "<= 2x curl at 10k, <= 3x at 100k; 10k/1k <= 1.3";
    std::printf(" %10.2f  %s\n", by_size[hi][i].ours / by_size[lo][i].ours, goal);
  }

  // Peak memory: what a command holds above the floor of a process that loads our libraries
  // (--version), next to the size of the account's live records.
  std::printf("\npeak memory (MiB, medians of 3, GNU time); above: over the --version process; "
              "goal: peak <= 2x the live records\n");
  std::printf("%-14s", "");
  for (std::size_t n : sizes)
    std::printf(" %9s %9s %9s", (k(n) + " peak").c_str(), (k(n) + " above").c_str(),
                (k(n) + " /live").c_str());
  std::printf("\n%-14s", "live records");
  for (std::size_t n : sizes)
    std::printf(" %9.1f %9s %9s", static_cast<double>(live[n]) / 1048576.0, "", "");
  std::printf("\n");
  for (std::size_t i = 0; i < by_size[lo].size(); ++i) {
    std::printf("%-14s", by_size[lo][i].name.c_str());
    for (std::size_t n : sizes) {
      const auto& f = by_size[n][i];
      const double live_mib = static_cast<double>(live[n]) / 1048576.0;
      std::printf(" %9.1f %9.1f %9.2f", f.peak_mib, f.peak_mib - by_size[n][0].peak_mib,
                  f.peak_mib / live_mib);
    }
    std::printf("\n");
  }

  const double ours16 = aes_rate(16), ours1k = aes_rate(1024);
  auto peer = openssl_rates();
  std::printf("\naes_encrypt: %.1f MB/s at 16 B, %.1f MB/s at 1 KiB\n", ours16 / 1e6, ours1k / 1e6);
  if (!peer) {
    std::fprintf(stderr, "cli_bench: openssl speed could not be run\n");
    return 1;
  }
  std::printf("openssl speed -aead -evp aes-256-gcm: %.1f MB/s at 16 B, %.1f MB/s at 1 KiB\n",
              peer->first / 1e6, peer->second / 1e6);
  std::printf("ratio (goal >= 0.7): %.2fx at 16 B, %.2fx at 1 KiB\n", ours16 / peer->first,
              ours1k / peer->second);
  return 0;
}
