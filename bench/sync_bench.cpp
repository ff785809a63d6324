// Sync of 1,000 new notes (about 4 MB in 20 folders) from one device to the local server, then a
// second sync with nothing to do, next to `rclone sync` of the same files to a local crypt remote
// in the same run.
//   ours:    the notes are made in a fresh account (not timed), then `sync` is timed twice: the
//            first pushes every file and body, the second finds nothing to do. The server runs
//            as its own process on a loopback port, so the times include the requests.
//   rclone:  the same notes as files in a folder, `rclone sync` to a crypt remote over a local
//            folder (names and contents encrypted), a process per run, timed twice the same way.
// Prints the times, the ratios ours / rclone (below 1 is faster; goals: first sync at most 1,
// no-change sync at most 0.2) and the peak resident memory of both.
//
//   sync_bench [notes]      notes: how many to make (default 1000)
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
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/debug.h"
#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/runtime/runtime.h"
#include "ks/service/account.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/tree/file.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 20;
constexpr std::size_t kNoteBytes = 4000;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
  long peak_kib = 0;
};

Timed ours(const std::vector<Note>& notes, const fs::path& data_dir) {
  // Room for every note: the free tier's cap is smaller than the benchmark's data.
  test_support::TestServer server({"--free-data-cap", std::to_string(std::uint64_t{1} << 34)});
  auto built = ks::runtime::Runtime::build({.workers = 2});
  if (!built) throw std::runtime_error("runtime: " + built.error());
  auto rt = std::move(*built);
  ks::core::Config config;
  config.writeable_path = data_dir.string();
  config.client_type = ks::core::ClientType::Cli;
  auto core = must(ks::start::init(config, *rt), "core");
  // A user name whose account starts without welcome documents.
  must(ks::service::create_account(core, "alice", server.base_url(), false), "account");
  const auto root = must(ks::service::root(core), "root").id;
  std::vector<base::Uuid> folders;
  for (int f = 0; f < kFolders; ++f)
    folders.push_back(must(ks::service::create_file(core, "folder " + std::to_string(f), root,
                                                    ks::model::file_type::Folder{}),
                           "folder")
                          .id);
  for (const auto& note : notes) {
    auto file = must(ks::service::create_file(core, note.name, folders[note.folder],
                                              ks::model::file_type::Document{}),
                     "note");
    must(ks::service::write_document(core, file.id, base::to_bytes(note.text)), "write");
  }
  Timed t;
  auto start = Clock::now();
  must(core.sync(), "first sync");
  t.first_ms = ms(Clock::now() - start);
  start = Clock::now();
  must(core.sync(), "second sync");
  t.again_ms = ms(Clock::now() - start);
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

Timed peer(const std::vector<Note>& notes, const fs::path& dir) {
  const fs::path source = dir / "source", dest = dir / "crypt", conf = dir / "rclone.conf",
                 obscured = dir / "obscured";
  for (int f = 0; f < kFolders; ++f) fs::create_directories(source / ("folder " + std::to_string(f)));
  for (const auto& note : notes)
    std::ofstream(source / ("folder " + std::to_string(note.folder)) / note.name, std::ios::binary)
        << note.text;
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
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const fs::path dir = fs::temp_directory_path() / ("kestrelle-sync-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  int status = 0;
  try {
    const auto notes = make_notes(n);
    std::printf("%zu notes, %zu bytes each, in %d folders\n", n, kNoteBytes, kFolders);
    const Timed k = ours(notes, dir / "kestrelle");
    const Timed r = peer(notes, dir / "rclone");
    std::printf("%-16s %12s %12s %8s\n", "", "kestrelle", "rclone", "ratio");
    std::printf("%-16s %9.1f ms %9.1f ms %8.2f  (goal: at most 1)\n", "first sync", k.first_ms,
                r.first_ms, k.first_ms / r.first_ms);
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
