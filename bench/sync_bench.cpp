// Sync of 1,000 new notes (about 4 MB in 20 folders) from one device to the local server, the
// first sync of a second device, and a sync with nothing to do, next to `rclone sync` of the same
// files to and from a local crypt remote in the same run.
//   ours:    the notes are imported from the peer's folder into a fresh account (not timed),
//            then `sync` is timed: the first pushes every file and body, the second finds
//            nothing to do; then a second device imports the account's key (not timed) and its
//            first sync pulls the tree. The server runs as its own process on a loopback port,
//            so the times include the requests; its data is kept in /dev/shm (server_tmpdir).
//   rclone:  the same notes as files in a folder, `rclone sync` to a crypt remote over a local
//            folder (names and contents encrypted), a process per run: the first copies every
//            file, the second finds nothing to do, the third copies the remote into an empty
//            folder (the second device).
// Prints the times, the ratios ours / rclone (below 1 is faster; goals: first sync and first
// pull at most 2, no-change sync at most 0.2) and the peak resident memory of both.
//
//   sync_bench [notes]      notes: how many to make (default 1000; 10000 for the large account)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/debug.h"
#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/runtime/runtime.h"
#include "ks/service/account.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/transfer/import.h"
#include "ks/tree/file.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr int kFolders = 20;
constexpr std::size_t kNoteBytes = 4000;

// Profiling one timed step alone: with SYNC_BENCH_PERF_FIFO naming the control FIFO of
// `perf record -D -1 --control=fifo:FIFO`, perf samples only the step named by
// SYNC_BENCH_PERF_STEP ("push", "again" or "pull").
class PerfWindow {
 public:
  explicit PerfWindow(std::string_view step) {
    const char* fifo = std::getenv("SYNC_BENCH_PERF_FIFO");
    const char* want = std::getenv("SYNC_BENCH_PERF_STEP");
    if (fifo && want && step == want) fifo_ = fifo;
    if (!fifo_.empty()) std::ofstream(fifo_) << "enable\n";
  }
  ~PerfWindow() {
    if (!fifo_.empty()) std::ofstream(fifo_) << "disable\n";
  }
  PerfWindow(const PerfWindow&) = delete;
  PerfWindow& operator=(const PerfWindow&) = delete;

 private:
  std::string fifo_;
};

template <class F>
double timed(std::string_view step, F&& f) {
  PerfWindow window(step);
  const auto start = Clock::now();
  f();
  return ms(Clock::now() - start);
}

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

// Markdown-like text of about `bytes` bytes from a word list, different for every note.
std::string note_text(std::mt19937& rng, std::size_t bytes) {
  static const char* words[] = {"meeting", "notes", "todo",   "plan",    "weekly", "review",
                                "budget",  "draft", "summary", "ideas",  "garden", "trip",
                                "design",  "roadmap", "books", "reading", "list",  "client"};
  std::string out = "# note " + std::to_string(rng()) + "\n\n";
  while (out.size() < bytes) {
    out += words[rng() % std::size(words)];
    out += rng() % 12 == 0 ? ".\n" : " ";
  }
  return out;
}

struct Note {
  int folder;
  std::string name;
  std::string text;
};

std::vector<Note> make_notes(std::size_t n) {
  std::mt19937 rng(1000);
  std::vector<Note> notes;
  notes.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    notes.push_back({static_cast<int>(i % kFolders), "note " + std::to_string(i) + ".md",
                     note_text(rng, kNoteBytes)});
  return notes;
}

template <class T>
T must(ks::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + base::debug_string(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

struct Timed {
  double first_ms = 0;
  double again_ms = 0;
  double pull_ms = 0;
  long peak_kib = 0;
};

ks::core::Ks device(const fs::path& data_dir, ks::runtime::Runtime& rt) {
  fs::create_directories(data_dir);
  ks::core::Config config;
  config.writeable_path = data_dir.string();
  config.client_type = ks::core::ClientType::Cli;
  return must(ks::start::init(config, rt), "core");
}

Timed ours(const fs::path& source, const fs::path& data_dir) {
  const auto server = start_server();
  auto built = ks::runtime::Runtime::build({.workers = 2});
  if (!built) throw std::runtime_error("runtime: " + built.error());
  auto rt = std::move(*built);
  auto core = device(data_dir / "first", *rt);
  // A user name whose account starts without welcome documents.
  must(ks::service::create_account(core, "alice", server->base_url(), false), "account");
  const auto root = must(ks::service::root(core), "root").id;
  // The same folders the peer syncs, imported in batches.
  std::vector<fs::path> folders;
  for (int f = 0; f < kFolders; ++f) folders.push_back(source / ("folder " + std::to_string(f)));
  must(ks::transfer::import_files(core, folders, root, [](const ks::transfer::ImportProgress&) {}),
       "import");
  Timed t;
  t.first_ms = timed("push", [&] { must(core.sync(), "first sync"); });
  t.again_ms = timed("again", [&] { must(core.sync(), "second sync"); });

  auto second = device(data_dir / "second", *rt);
  const auto key = must(ks::service::export_account_private_key(core), "export key");
  must(ks::service::import_account(second, key, server->base_url()), "import");
  t.pull_ms = timed("pull", [&] { must(second.sync(), "first pull"); });
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  t.peak_kib = use.ru_maxrss;
  return t;
}

// Runs `argv` with its output sent to `out`; returns its peak resident memory in KiB.
long run(const std::vector<std::string>& args, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("could not start " + args[0]);
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " " + args[1] + " failed");
  return use.ru_maxrss;
}

void write_source(const std::vector<Note>& notes, const fs::path& source) {
  for (int f = 0; f < kFolders; ++f) fs::create_directories(source / ("folder " + std::to_string(f)));
  for (const auto& note : notes)
    std::ofstream(source / ("folder " + std::to_string(note.folder)) / note.name, std::ios::binary)
        << note.text;
}

Timed peer(const fs::path& source, const fs::path& dir) {
  const fs::path dest = dir / "crypt", conf = dir / "rclone.conf", obscured = dir / "obscured";
  fs::create_directories(dest);
  std::ofstream(conf) << "";
  run({"rclone", "--config", conf.string(), "obscure", "a password for the benchmark"}, obscured);
  std::string password;
  std::ifstream(obscured) >> password;
  std::ofstream(conf) << "[secret]\ntype = crypt\nremote = " << dest.string()
                      << "\npassword = " << password << "\n";
  const std::vector<std::string> sync = {"rclone", "--config", conf.string(), "sync",
                                         source.string(), "secret:"};
  Timed t;
  auto start = Clock::now();
  t.peak_kib = run(sync, dir / "out");
  t.first_ms = ms(Clock::now() - start);
  start = Clock::now();
  t.peak_kib = std::max(t.peak_kib, run(sync, dir / "out"));
  t.again_ms = ms(Clock::now() - start);
  const std::vector<std::string> pull = {"rclone", "--config", conf.string(), "sync", "secret:",
                                         (dir / "second").string()};
  start = Clock::now();
  t.peak_kib = std::max(t.peak_kib, run(pull, dir / "out"));
  t.pull_ms = ms(Clock::now() - start);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const fs::path dir = fs::temp_directory_path() / ("kestrelle-sync-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  int status = 0;
  try {
    write_source(make_notes(n), dir / "source");
    std::printf("%zu notes, %zu bytes each, in %d folders\n", n, kNoteBytes, kFolders);
    const Timed k = ours(dir / "source", dir / "kestrelle");
    const Timed r = peer(dir / "source", dir / "rclone");
    std::printf("%-16s %12s %12s %8s\n", "", "kestrelle", "rclone", "ratio");
    std::printf("%-16s %9.1f ms %9.1f ms %8.2f  (goal: at most 2)\n", "first sync", k.first_ms,
                r.first_ms, k.first_ms / r.first_ms);
    std::printf("%-16s %9.1f ms %9.1f ms %8.2f  (goal: at most 2)\n", "first pull", k.pull_ms,
                r.pull_ms, k.pull_ms / r.pull_ms);
    std::printf("%-16s %9.1f ms %9.1f ms %8.2f  (goal: at most 0.2)\n", "no-change sync",
                k.again_ms, r.again_ms, k.again_ms / r.again_ms);
    std::printf("%-16s %9.1f MB %9.1f MB\n", "peak memory", k.peak_kib / 1024.0,
                r.peak_kib / 1024.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
