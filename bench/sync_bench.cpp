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
//   sync_bench [notes [bytes [folders]]]   default 1000 notes of 4000 bytes in 20 folders;
//                                          the large account: sync_bench 10000 430 100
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

std::unique_ptr<test_support::TestServer> start_server() {
  const auto tmp = server_tmpdir();
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (tmp) setenv("TMPDIR", tmp->c_str(), 1);
  // Room for every note: the free tier's cap is smaller than the benchmark's data.
  auto server = std::make_unique<test_support::TestServer>(
      std::vector<std::string>{"--free-data-cap", std::to_string(std::uint64_t{1} << 34)});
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

struct Timed {
  Step first, again, pull;
};

// One timed whole process; throws when it fails.
Step step(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const fs::path& report) {
  auto r = bench_support::run(args, env, {.peak_report = &report});
  if (!r) throw std::runtime_error(args[0] + " " + args[1] + " failed");
  return {r->ms, r->peak_mib};
}

Timed ours(const fs::path& source, const fs::path& dir) {
  const auto server = start_server();
  const std::string bin = KESTRELLE_BIN;
  const fs::path first = dir / "first", second = dir / "second", report = dir / "peak";
  if (!bench_support::new_account(bin, first, server->base_url()))
    throw std::runtime_error("kestrelle account new failed");
  const auto env = bench_support::user_env(first);
  if (!bench_support::run({bin, "import", source.string(), "/"}, env))
    throw std::runtime_error("kestrelle import failed");
  Timed t;
  t.first = step({bin, "sync"}, env, report);
  t.again = step({bin, "sync"}, env, report);
  if (!bench_support::second_device(bin, first, second, server->base_url()))
    throw std::runtime_error("the second device's account import failed");
  t.pull = step({bin, "sync"}, bench_support::user_env(second), report);
  return t;
}

Timed peer(const fs::path& source, const fs::path& dir) {
  const fs::path dest = dir / "crypt", conf = dir / "rclone.conf", obscured = dir / "obscured",
                 report = dir / "peak";
  fs::create_directories(dest);
  std::ofstream(conf) << "";
  const auto env = bench_support::user_env(dir / "home");
  if (!bench_support::run({"rclone", "--config", conf.string(), "obscure",
                           "a password for the benchmark"},
                          env, {.output = &obscured}))
    throw std::runtime_error("rclone obscure failed");
  std::string password;
  std::ifstream(obscured) >> password;
  std::ofstream(conf) << "[secret]\ntype = crypt\nremote = " << dest.string()
                      << "\npassword = " << password << "\n";
  const std::vector<std::string> sync = {"rclone", "--config", conf.string(), "sync",
                                         source.string(), "secret:"};
  Timed t;
  t.first = step(sync, env, report);
  t.again = step(sync, env, report);
  t.pull = step({"rclone", "--config", conf.string(), "sync", "secret:", (dir / "second").string()},
                env, report);
  return t;
}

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
  const fs::path dir = fs::temp_directory_path() / ("kestrelle-sync-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  int status = 0;
  try {
    bench_support::write_notes(dir / "source", n, std::max<std::size_t>(folders, 1), bytes);
    std::printf("%zu notes, about %zu bytes each, in %zu folders; medians of %zu runs, each on a "
                "fresh account and a fresh remote\n",
                n, bytes, folders, runs);
    std::vector<Timed> k, r;
    for (std::size_t i = 0; i < runs; ++i) {
      const fs::path run_dir = dir / std::to_string(i);
      k.push_back(ours(dir / "source", run_dir / "kestrelle"));
      r.push_back(peer(dir / "source", run_dir / "rclone"));
      std::printf("  run %zu: first sync %.0f / %.0f ms, no-change %.0f / %.0f ms, pull %.0f / "
                  "%.0f ms\n",
                  i + 1, k.back().first.ms, r.back().first.ms, k.back().again.ms,
                  r.back().again.ms, k.back().pull.ms, r.back().pull.ms);
      std::fflush(stdout);
      fs::remove_all(run_dir);
    }
    auto med = [](const std::vector<Timed>& all, Step Timed::*which, double Step::*what) {
      std::vector<double> v;
      for (const auto& t : all) v.push_back(t.*which.*what);
      return median(v);
    };
    std::printf("%-16s %12s %12s %8s %12s %12s\n", "", "kestrelle", "rclone", "ratio",
                "peak ours", "peak rclone");
    struct Row {
      const char* name;
      Step Timed::*which;
      const char* goal;
    };
    for (const Row& row : {Row{"first sync", &Timed::first, "at most 2"},
                           Row{"first pull", &Timed::pull, "at most 2"},
                           Row{"no-change sync", &Timed::again, "at most 0.2"}}) {
      const double a = med(k, row.which, &Step::ms), b = med(r, row.which, &Step::ms);
      std::printf("%-16s %9.1f ms %9.1f ms %8.2f %9.1f MB %9.1f MB  (goal: %s)\n", row.name, a, b,
                  a / b, med(k, row.which, &Step::peak_mib), med(r, row.which, &Step::peak_mib),
                  row.goal);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
