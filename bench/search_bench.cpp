// Path search over 100,000 generated paths against fzf doing the same ranking in the same run.
//   build:   making the searcher: every path split into its characters and handed to the
//            matcher, and the empty pattern's listing (priority and recency order).
//   typed:   each pattern typed one character at a time, as a user refines a search: every
//            prefix is set on the same searcher, which looks again only at the previous matches,
//            and the top 100 results with their matched positions are built.
//   fzf:     `fzf --filter=PREFIX` for each of the same prefixes, a process per prefix: start-up,
//            reading the 100,000 lines from a file, matching, sorting, and writing the matches
//            to /dev/null. That is how fzf answers a pattern outside its interactive screen.
// Prints the time per prefix of both and the ratio ours / fzf (below 1 is faster).
//
// Content search first, which has no outside peer: the query "e" (a match every few bytes) over
// one document of 200 KB, 400 KB and 1 MB, and over 10,000 notes, each measured against the
// smallest size in the same run. Linear in the text means a time per MB that stays flat: the
// printed ratio (time per byte at this size / time per byte at 200 KB) stays near 1.
//
//   search_bench [paths]      paths: how many to generate (default 100000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "ks/tree/file.h"
#include "ks/search/content.h"
#include "ks/search/path.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::vector<std::string> generated_paths(std::size_t n) {
  std::mt19937 rng(100000);
  const char* tops[] = {"notes",   "projects", "journal", "recipes", "work",    "archive",
                        "Reading", "Travel",   "ideas",   "home",    "clients", "school"};
  const char* words[] = {"meeting", "Notes",  "todo",    "plan",   "Weekly",  "review",
                         "budget",  "draft",  "summary", "ideas",  "garden",  "trip",
                         "Italy",   "design", "roadmap", "retro",  "books",   "reading",
                         "list",    "taxes",  "invoice", "client", "standup", "q3"};
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string p = std::string("/") + tops[rng() % std::size(tops)];
    const unsigned depth = rng() % 4;
    for (unsigned d = 0; d < depth; ++d) p += std::string("/") + words[rng() % std::size(words)];
    std::string stem = words[rng() % std::size(words)];
    stem += rng() % 2 ? " " : "_";
    stem += words[rng() % std::size(words)];
    stem += " " + std::to_string(i);
    p += "/" + stem + (rng() % 6 == 0 ? "/" : ".md");
    out.push_back(std::move(p));
  }
  return out;
}

// One `fzf --filter` run over the file; false when fzf could not be run.
bool run_fzf(const fs::path& input, const std::string& pattern) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string filter = "--filter=" + pattern;
  char* argv[] = {const_cast<char*>("fzf"), filter.data(), nullptr};
  std::string path =
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  char* envp[] = {path.data(), const_cast<char*>("LANG=C.UTF-8"), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "fzf", &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
}

// Lowercase prose-like text of `bytes` bytes.
std::string prose(std::mt19937& rng, std::size_t bytes) {
  static const char* words[] = {"meeting", "notes", "the", "review", "budget", "garden",
                                "design",  "trip",  "see", "plan",   "weekly", "ideas"};
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) {
    out += words[rng() % std::size(words)];
    out += rng() % 10 == 0 ? "\n" : " ";
  }
  out.resize(bytes);
  return out;
}

ks::search::ContentSearcher searcher_of(std::mt19937& rng, std::size_t documents,
                                        std::size_t bytes_each) {
  ks::search::ContentSearcher s;
  for (std::size_t i = 0; i < documents; ++i) {
    ks::search::ContentDocument d;
    d.file.id = base::Uuid::new_v4();
    d.name = "note " + std::to_string(i) + ".md";
    d.parent = "/notes";
    d.content = prose(rng, bytes_each);
    s.documents.push_back(std::move(d));
  }
  return s;
}

// The best of three runs of the query "e" (a fresh query each time), in ms.
double time_content_query(ks::search::ContentSearcher& s) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    s.query.clear();
    const auto a = Clock::now();
    ks::search::update_content_query(s, "e");
    best = std::min(best, ms(Clock::now() - a));
  }
  return best;
}

void content_bench() {
  std::mt19937 rng(19102);
  struct Size {
    const char* what;
    std::size_t documents, bytes_each;
  };
  const Size sizes[] = {{"1 document, 200 KB", 1, 200'000},
                        {"1 document, 400 KB", 1, 400'000},
                        {"1 document, 1 MB", 1, 1'000'000},
                        {"10,000 notes, 4 MB", 10'000, 400}};
  std::printf("content search, query \"e\"\n");
  std::printf("%-22s %10s %10s %10s %8s\n", "text", "matches", "ms", "ms per MB", "ratio");
  double first_per_byte = 0;
  for (const auto& size : sizes) {
    auto s = searcher_of(rng, size.documents, size.bytes_each);
    const double t = time_content_query(s);
    std::size_t matches = 0;
    for (const auto& r : s.results) matches += r.content_matches.size() + r.path_matches.size();
    const double bytes = static_cast<double>(size.documents * size.bytes_each);
    const double per_byte = t / bytes;
    if (first_per_byte == 0) first_per_byte = per_byte;
    std::printf("%-22s %10zu %10.2f %10.2f %8.2f\n", size.what, matches, t, per_byte * 1e6,
                per_byte / first_per_byte);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  content_bench();
  const auto paths = generated_paths(n);

  std::vector<std::pair<base::Uuid, std::string>> listed;
  ks::tree::IdMap<ks::tree::File> files;
  listed.reserve(n);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ks::tree::File f;
    f.id = base::Uuid::new_v4();
    f.last_modified = i;
    f.file_type = paths[i].ends_with("/") ? ks::model::FileType{ks::model::file_type::Folder{}}
                                          : ks::model::FileType{ks::model::file_type::Document{}};
    files.emplace(f.id, f);
    listed.emplace_back(f.id, paths[i]);
  }

  const auto t0 = Clock::now();
  auto searcher = ks::search::run_path_search(listed, files);
  const auto build = Clock::now() - t0;
  std::printf("paths: %zu, matcher workers: %zu\n", n, searcher.matcher->worker_count());
  std::printf("build: %.1f ms\n\n", ms(build));

  const auto dir =
      fs::temp_directory_path() / ("ks-search-bench-" + base::Uuid::new_v4().to_string());
  fs::create_directories(dir);
  const auto input = dir / "paths.txt";
  {
    std::ofstream f(input);
    for (const auto& p : paths) f << p << "\n";
  }

  const char* patterns[] = {"meeting notes", "wkrev", "/journal/trip", "bdgt25"};
  double ours_total = 0, fzf_total = 0;
  std::size_t prefixes = 0;
  bool fzf_ok = true;
  std::printf("%-16s %8s %12s %10s %8s\n", "prefix", "matches", "ours ms", "fzf ms", "ratio");
  for (const char* pattern : patterns) {
    ks::search::update_path_pattern(searcher, "");
    const std::string full = pattern;
    for (std::size_t len = 1; len <= full.size(); ++len) {
      const std::string prefix = full.substr(0, len);
      const auto a = Clock::now();
      ks::search::update_path_pattern(searcher, prefix);
      const double ours = ms(Clock::now() - a);
      const auto b = Clock::now();
      fzf_ok = fzf_ok && run_fzf(input, prefix);
      const double theirs = ms(Clock::now() - b);
      ours_total += ours;
      fzf_total += theirs;
      ++prefixes;
      std::printf("%-16s %8zu %12.2f %10.1f %8.3f\n", ("'" + prefix + "'").c_str(),
                  searcher.matcher->matched().size(), ours, theirs, fzf_ok ? ours / theirs : 0.0);
    }
  }
  fs::remove_all(dir);
  if (!fzf_ok) {
    std::fprintf(stderr, "search_bench: fzf could not be run (scripts/bootstrap installs it)\n");
    return 1;
  }
  std::printf("\nper prefix: ours %.2f ms, fzf %.1f ms, ratio ours / fzf %.3f\n",
              ours_total / static_cast<double>(prefixes), fzf_total / static_cast<double>(prefixes),
              ours_total / fzf_total);
  return 0;
}
