// Sync of 1,000 new notes (about 4 MB in 20 folders) from one device to the local server, the
// first sync of a second device, and a sync with nothing to do, next to `rclone sync` of the same
// files to and from a local crypt remote in the same run. Both sides run as the user runs them:
// each a whole process, started through GNU time for its own peak memory.
//   ours:    `kestrelle account new`, then `kestrelle import` of the peer's folder (not timed);
//            then `kestrelle sync` is timed: the first pushes every file and body, the second
//            finds nothing to do; then a second device imports the account's key (`account
//            export` into `account import`, not timed) and its first `sync` pulls the tree. The
//            server runs as its own process on a loopback port, so the times include the
//            requests; its data is kept in /dev/shm (server_tmpdir).
//   rclone:  the same notes as files in a folder, `rclone sync` to a crypt remote over a local
//            folder (names and contents encrypted), a process per run: the first copies every
//            file, the second finds nothing to do, the third copies the remote into an empty
//            folder (the second device).
// Prints the times, the ratios ours / rclone (below 1 is faster; goals: first sync and first
// pull at most 2, no-change sync at most 0.2) and the peak resident memory of each step.
// To profile one of our steps, run the same commands under perf on the data this benchmark
// builds: `cli_bench` and `core_open_bench --build` leave such accounts too.
//
//   sync_bench [notes [bytes [folders [runs [no-change syncs a run]]]]]
//       default 1000 notes of 4000 bytes in 20 folders, 3 runs, 3 no-change syncs a run;
//       the large accounts: sync_bench 10000 430 100, sync_bench 100000 430 1000
// Each size prints its time a file too: the growth from 10,000 to 100,000 notes is the ratio of
// the two runs' figures. The load of the machine at the start is printed beside them.
// SYNC_BENCH_KESTRELLE=/path/to/kestrelle times another build (an earlier commit's) instead of
// this one; SYNC_BENCH_BEFORE=/path/to/kestrelle times that build beside this one, each step of
// the two taking turns with the peer's, for a before-and-after of one change under one load.
// The server is part of what a sync waits for, so a build is timed against its own server: the
// kestrelle-test-server in the folder of SYNC_BENCH_BEFORE's program when there is one there
// (else this build's), SYNC_BENCH_BEFORE_SERVER=/path/to/kestrelle-test-server to name another.
// SYNC_BENCH_PERF=dir runs each of our timed syncs under `perf record -g`, one file a step in
// dir (the times then include perf's own cost: for profiles, not figures).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/test_server.h"
#include "user_account.h"

namespace {

namespace fs = std::filesystem;
using bench_support::Clock;

// The server stands in for the service; its data goes to memory when the machine has a tmpfs
// at /dev/shm. Each of its commits is flushed to disk under its one lock, so on disk a push of
// n bodies waits for n flushes in a row: a cost of this stand-in, not of the client, and one
// the peer's remote (a plain folder) does not pay. SYNC_BENCH_SERVER_ON_DISK=1 keeps it on disk.
std::optional<std::string> server_tmpdir() {
  if (const char* v = std::getenv("SYNC_BENCH_SERVER_ON_DISK"); v && *v && std::string(v) != "0")
    return std::nullopt;
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::nullopt;
}

std::unique_ptr<test_support::TestServer> start_server(const std::string& program) {
  const auto tmp = server_tmpdir();
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (tmp) setenv("TMPDIR", tmp->c_str(), 1);
  // Room for every note: the free tier's cap is smaller than the benchmark's data.
  auto server = std::make_unique<test_support::TestServer>(
      std::vector<std::string>{"--free-data-cap", std::to_string(std::uint64_t{1} << 34)},
      program);
  if (tmp) {
    if (saved) setenv("TMPDIR", saved->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  std::printf("server data in %s\n", server->data_dir().c_str());
  return server;
}

struct Step {
  double ms = 0;
  double peak_mib = 0;
};

// One timed whole process; throws when it fails.
Step step(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const fs::path& report) {
  auto r = bench_support::run(args, env, {.peak_report = &report});
  if (!r) throw std::runtime_error(args[0] + " " + args[1] + " failed");
  return {r->ms, r->peak_mib};
}

// The bytes of the database logs in a data directory: every record written, so at least the
// live records' encoded bytes (the figure peak memory is held to) and a little more.
std::uint64_t log_bytes_in(const fs::path& data) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(data / "CoreV5", ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().extension() == ".log" && it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

// The built kestrelle, or another build of it to set beside this one (SYNC_BENCH_KESTRELLE).
std::string kestrelle_bin() {
  const char* other = std::getenv("SYNC_BENCH_KESTRELLE");
  return other && *other ? other : KESTRELLE_BIN;
}

// One account on its own server (ours) or one crypt remote (rclone), set up to the point where
// each timed step can run again and again: the no-change syncs of the two sides take turns, so
// that the load of the machine falls on both alike.
// Our steps' command line, under perf when SYNC_BENCH_PERF names a folder for the profiles.
std::vector<std::string> profiled(std::vector<std::string> args, const std::string& name) {
  const char* dir = std::getenv("SYNC_BENCH_PERF");
  if (!dir || !*dir) return args;
  static int n = 0;
  const std::string out = (fs::path(dir) / (name + "-" + std::to_string(++n) + ".data")).string();
  std::vector<std::string> perf = {"perf", "record", "-g", "-F", "499", "-q", "-o", out, "--"};
  perf.insert(perf.end(), args.begin(), args.end());
  return perf;
}

struct Ours {
  std::unique_ptr<test_support::TestServer> server;
  std::string bin, label;
  fs::path first, second, report;
  std::uint64_t log_bytes = 0;  // the database logs after the first sync

  Ours(const fs::path& source, const fs::path& dir, std::string bin_, std::string label_,
       const std::string& server_bin)
      : server(start_server(server_bin)), bin(std::move(bin_)), label(std::move(label_)),
        first(dir / "first"), second(dir / "second"), report(dir / "peak") {
    if (!bench_support::new_account(bin, first, server->base_url()))
      throw std::runtime_error("kestrelle account new failed");
    if (!bench_support::run({bin, "import", source.string(), "/"}, bench_support::user_env(first)))
      throw std::runtime_error("kestrelle import failed");
  }
  Step first_sync() {
    Step s = step(profiled({bin, "sync"}, label + "-first"), bench_support::user_env(first), report);
    log_bytes = log_bytes_in(first);
    return s;
  }
  Step again() {
    return step(profiled({bin, "sync"}, label + "-again"), bench_support::user_env(first), report);
  }
  Step pull() {
    if (!bench_support::second_device(bin, first, second, server->base_url()))
      throw std::runtime_error("the second device's account import failed");
    return step(profiled({bin, "sync"}, label + "-pull"), bench_support::user_env(second), report);
  }
};

struct Peer {
  fs::path source, dir, conf, report;
  std::vector<std::string> env;

  Peer(const fs::path& source_, const fs::path& dir_)
      : source(source_), dir(dir_), conf(dir_ / "rclone.conf"), report(dir_ / "peak"),
        env(bench_support::user_env(dir_ / "home")) {
    const fs::path dest = dir / "crypt", obscured = dir / "obscured";
    fs::create_directories(dest);
    std::ofstream(conf) << "";
    if (!bench_support::run({"rclone", "--config", conf.string(), "obscure",
                             "a password for the benchmark"},
                            env, {.output = &obscured}))
      throw std::runtime_error("rclone obscure failed");
    std::string password;
    std::ifstream(obscured) >> password;
    std::ofstream(conf) << "[secret]\ntype = crypt\nremote = " << dest.string()
                        << "\npassword = " << password << "\n";
  }
  Step sync() {
    return step({"rclone", "--config", conf.string(), "sync", source.string(), "secret:"}, env,
                report);
  }
  Step pull() {
    return step(
        {"rclone", "--config", conf.string(), "sync", "secret:", (dir / "second").string()}, env,
        report);
  }
};

struct Timed {
  Step first, pull;
  std::vector<Step> again;
  std::uint64_t log_bytes = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4000;
  const std::size_t folders = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 20;
  const std::size_t runs = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 3;
  const std::size_t agains =
      std::max<std::size_t>(argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 3, 1);
  const fs::path dir = fs::temp_directory_path() / ("kestrelle-sync-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  int status = 0;
  try {
    bench_support::write_notes(dir / "source", n, std::max<std::size_t>(folders, 1), bytes);
    std::printf("%zu notes, about %zu bytes each, in %zu folders; medians of %zu runs, each on a "
                "fresh account and a fresh remote, %zu no-change syncs a run taking turns\n",
                n, bytes, folders, runs, agains);
    if (FILE* load = std::fopen("/proc/loadavg", "r")) {
      char text[64] = {};
      if (std::fgets(text, sizeof text, load)) std::printf("load at the start: %s", text);
      std::fclose(load);
    }
    // This build, and the one to set beside it when asked.
    std::vector<std::pair<std::string, std::string>> builds{{kestrelle_bin(), "kestrelle"}};
    std::vector<std::string> servers{""};
    if (const char* before = std::getenv("SYNC_BENCH_BEFORE"); before && *before) {
      builds.emplace_back(before, "before");
      const char* named = std::getenv("SYNC_BENCH_BEFORE_SERVER");
      const fs::path beside = fs::path(before).parent_path() / "kestrelle-test-server";
      std::error_code ec;
      servers.push_back(named && *named           ? std::string(named)
                        : fs::exists(beside, ec) ? beside.string()
                                                 : std::string());
      std::printf("before: %s with %s\n", before,
                  servers.back().empty() ? "this build's server" : servers.back().c_str());
    }
    std::vector<std::vector<Timed>> k(builds.size());
    std::vector<Timed> r;
    for (std::size_t i = 0; i < runs; ++i) {
      const fs::path run_dir = dir / std::to_string(i);
      std::vector<std::unique_ptr<Ours>> ours;
      for (std::size_t b = 0; b < builds.size(); ++b)
        ours.push_back(std::make_unique<Ours>(dir / "source",
                                              run_dir / ("kestrelle" + std::to_string(b)),
                                              builds[b].first, builds[b].second, servers[b]));
      Peer peer(dir / "source", run_dir / "rclone");
      // The builds take turns in the order they were named on odd runs and the other way round
      // on even ones, so that neither always runs right after the peer.
      std::vector<std::size_t> order(builds.size());
      for (std::size_t b = 0; b < order.size(); ++b) order[b] = b;
      if (i % 2 == 1) std::reverse(order.begin(), order.end());
      std::vector<Timed> a(builds.size());
      Timed pb;
      for (auto b : order) {
        a[b].first = ours[b]->first_sync();
        a[b].log_bytes = ours[b]->log_bytes;
      }
      pb.first = peer.sync();
      for (std::size_t j = 0; j < agains; ++j) {
        for (auto b : order) a[b].again.push_back(ours[b]->again());
        pb.again.push_back(peer.sync());
      }
      for (auto b : order) a[b].pull = ours[b]->pull();
      pb.pull = peer.pull();
      std::vector<double> ra;
      for (const auto& s : pb.again) ra.push_back(s.ms);
      for (std::size_t b = 0; b < builds.size(); ++b) {
        std::vector<double> ka;
        for (const auto& s : a[b].again) ka.push_back(s.ms);
        std::printf("  run %zu %s: first sync %.0f / %.0f ms, no-change %.0f / %.0f ms, pull "
                    "%.0f / %.0f ms\n",
                    i + 1, builds[b].second.c_str(), a[b].first.ms, pb.first.ms, median(ka),
                    median(ra), a[b].pull.ms, pb.pull.ms);
        k[b].push_back(std::move(a[b]));
      }
      std::fflush(stdout);
      r.push_back(std::move(pb));
      ours.clear();
      fs::remove_all(run_dir);
    }
    // Every no-change sync of every run counts once; the first sync and the pull once a run.
    auto all = [](const std::vector<Timed>& t, const char* which, double Step::*what) {
      std::vector<double> v;
      for (const auto& x : t) {
        if (std::string(which) == "first") v.push_back(x.first.*what);
        else if (std::string(which) == "pull") v.push_back(x.pull.*what);
        else
          for (const auto& s : x.again) v.push_back(s.*what);
      }
      return median(v);
    };
    struct Row {
      const char* name;
      const char* which;
      const char* goal;
    };
    for (std::size_t b = 0; b < builds.size(); ++b) {
      std::printf("%-16s %12s %12s %8s %12s %12s %10s\n", builds[b].second.c_str(), "ours",
                  "rclone", "ratio", "peak ours", "peak rclone", "us a file");
      for (const Row& row : {Row{"first sync", "first", "at most 2"},
                             Row{"first pull", "pull", "at most 2"},
                             Row{"no-change sync", "again", "at most 0.2"}}) {
        const double x = all(k[b], row.which, &Step::ms), y = all(r, row.which, &Step::ms);
        std::printf("%-16s %9.1f ms %9.1f ms %8.2f %9.1f MB %9.1f MB %10.1f  (goal: %s)\n",
                    row.name, x, y, x / y, all(k[b], row.which, &Step::peak_mib),
                    all(r, row.which, &Step::peak_mib), x * 1000.0 / static_cast<double>(n),
                    row.goal);
      }
      // What the account holds, as its log holds it after the first sync; the first sync's
      // peak memory is held to twice that.
      std::vector<double> logs;
      for (const auto& t : k[b])
        logs.push_back(static_cast<double>(t.log_bytes) / (1024.0 * 1024.0));
      const double log_mib = median(logs);
      std::printf("database after the first sync: %.1f MB; first sync's peak / that: %.2f "
                  "(goal: at most 2)\n",
                  log_mib, all(k[b], "first", &Step::peak_mib) / log_mib);
    }
    std::printf("the growth per file from one size to another: the \"us a file\" of two runs\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
