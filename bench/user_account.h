#pragma once
// An account built the way a user builds one, for the benchmarks that time commands on it: the
// built kestrelle as whole processes against the local server (`account new`, `import` of a
// folder of notes, `sync`), and the running of any program as a user runs it, timed as a whole
// process and, where asked, with its own peak memory.
//
// Peak memory comes from GNU time (`/usr/bin/time -f %M`), a small launcher of its own: a child
// started straight from the benchmark would report the benchmark's own high-water mark, which
// the kernel carries into the child across its exec.
//
// Header only: each benchmark is one program of its own file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ks/service/account_welcome.h"

extern char** environ;

namespace bench_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct RunOptions {
  const fs::path* input = nullptr;   // standard input from this file (else /dev/null)
  const fs::path* output = nullptr;  // standard output into this file (else /dev/null)
  // Through GNU time, for the program's own peak memory; the report goes to this file.
  const fs::path* peak_report = nullptr;
};

struct Ran {
  double ms = 0;
  double peak_mib = 0;  // only with RunOptions::peak_report
};

// Runs a program to its end, standard error thrown away; nothing when it could not be started or
// did not exit 0.
inline std::optional<Ran> run(std::vector<std::string> args, const std::vector<std::string>& env,
                              const RunOptions& o = {}) {
  if (o.peak_report) {
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", o.peak_report->string()};
    timed.insert(timed.end(), args.begin(), args.end());
    args = std::move(timed);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, o.input ? o.input->c_str() : "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, o.output ? o.output->c_str() : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return std::nullopt;
  Ran out{ms(Clock::now() - t0), 0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (o.peak_report) {
    std::ifstream in(*o.peak_report);
    double kib = 0;
    if (!(in >> kib) || kib <= 0) return std::nullopt;
    out.peak_mib = kib / 1024.0;
  }
  return out;
}

// The environment of a user whose kestrelle data lives in `data`.
inline std::vector<std::string> user_env(const fs::path& data) {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
          "HOME=" + data.parent_path().string(), "KESTRELLE_PATH=" + data.string(), "NO_COLOR=1"};
}

// Markdown-like text of about `bytes` bytes from a word list, different for every note.
inline std::string note_text(std::mt19937& rng, std::size_t bytes) {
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

// The name of folder `f` of a notes folder: "folder" first, then "folder 1", "folder 2", ...
inline std::string folder_name(std::size_t f) {
  return f == 0 ? "folder" : "folder " + std::to_string(f);
}

// `notes` notes of about `bytes` bytes, "note I.md" spread evenly over `folders` folders of
// `dir`.
inline void write_notes(const fs::path& dir, std::size_t notes, std::size_t folders,
                        std::size_t bytes) {
  std::mt19937 rng(1000);
  for (std::size_t f = 0; f < folders; ++f) fs::create_directories(dir / folder_name(f));
  for (std::size_t i = 0; i < notes; ++i)
    std::ofstream(dir / folder_name(i % folders) / ("note " + std::to_string(i) + ".md"),
                  std::ios::binary)
        << note_text(rng, bytes);
}

// A user name of the welcome variant that writes nothing, so that the tree holds only what the
// benchmark imports.
inline std::string quiet_username() {
  static int n = 0;  // each name once in a process: the server keeps every name it was given
  for (;; ++n) {
    std::string name = "bench" + std::to_string(::getpid()) + "x" + std::to_string(n);
    if (ks::service::welcome_variant(name) == 0) {
      ++n;
      return name;
    }
  }
}

// A new account in `data` on the server at `api_url`, made by `kestrelle account new`.
inline bool new_account(const std::string& bin, const fs::path& data, const std::string& api_url) {
  fs::create_directories(data);
  auto env = user_env(data);
  env.push_back("API_URL=" + api_url);
  return run({bin, "account", "new", quiet_username()}, env).has_value();
}

// A second device of the account of `from`: its key, from `account export`, typed into
// `account import` in `data`.
inline bool second_device(const std::string& bin, const fs::path& from, const fs::path& data,
                          const std::string& api_url) {
  fs::create_directories(data);
  const fs::path key = data.parent_path() / (data.filename().string() + ".key");
  if (!run({bin, "account", "export"}, user_env(from), {.output = &key})) return false;
  auto env = user_env(data);
  env.push_back("API_URL=" + api_url);
  return run({bin, "account", "import"}, env, {.input = &key}).has_value();
}

// The times of the user's `kestrelle import` of `source` into the root and of the `sync` after
// it; nothing when either failed.
struct Built {
  double import_ms = 0;
  double sync_ms = 0;
};
inline std::optional<Built> import_and_sync(const std::string& bin, const fs::path& data,
                                            const fs::path& source) {
  const auto env = user_env(data);
  auto imported = run({bin, "import", source.string(), "/"}, env);
  if (!imported) return std::nullopt;
  auto synced = run({bin, "sync"}, env);
  if (!synced) return std::nullopt;
  return Built{imported->ms, synced->ms};
}

}  // namespace bench_support
