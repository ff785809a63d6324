// Text merge of a 1 MB Markdown document with 100 scattered edits on each side, against
// `git merge-file` doing the same three-way merge in the same run. Prints both medians and
// their ratio (ours / git's; the goal is at most 1). Times are processor time (user and system)
// rather than wall time, so that a busy machine skews both sides alike; git's is its child
// process's, start-up included. Build optimised for meaningful figures.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ks/merge/text_merge.h"

namespace {

const char* const kBenchWords[] = {"the",  "sync",   "note",  "drawing",  "merge", "of",
                                   "a",    "folder", "key",   "shared",   "text",  "and",
                                   "user", "server", "write", "document", "is",    "with"};

std::vector<std::string> bench_lines(std::mt19937_64& rng, std::size_t bytes) {
  std::vector<std::string> lines;
  std::size_t total = 0;
  while (total < bytes) {
    std::string line;
    switch (rng() % 8) {
      case 0:
        line = "## Section " + std::to_string(lines.size());
        break;
      case 1:
        line = "";
        break;
      case 2:
        line = "- item " + std::to_string(rng() % 1000);
        break;
      default:
        for (int w = 0, n = 8 + static_cast<int>(rng() % 10); w < n; ++w) {
          if (w) line += ' ';
          line += kBenchWords[rng() % std::size(kBenchWords)];
        }
        line += '.';
    }
    total += line.size() + 1;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string bench_join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// 100 edits at distinct lines drawn from `pool`: a changed word, a new line or a removed line.
std::vector<std::string> bench_edit(std::vector<std::string> lines, std::vector<std::size_t> pool,
                                    std::mt19937_64& rng, const std::string& tag) {
  std::shuffle(pool.begin(), pool.end(), rng);
  pool.resize(100);
  std::sort(pool.rbegin(), pool.rend());
  for (std::size_t at : pool) {
    switch (rng() % 3) {
      case 0:
        lines[at] += " " + tag;
        break;
      case 1:
        lines.insert(lines.begin() + static_cast<long>(at), "new line " + tag);
        break;
      default:
        lines.erase(lines.begin() + static_cast<long>(at));
        break;
    }
  }
  return lines;
}

double bench_cpu_ms(const rusage& u) {
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         (static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
}

// The median of `runs` calls of f, each returning the processor milliseconds it used.
template <class F>
double bench_median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) t.push_back(f());
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  std::mt19937_64 rng(1);
  const auto lines = bench_lines(rng, 1 << 20);
  // Local edits the even lines, remote the odd ones, so that both sides' edits all land.
  std::vector<std::size_t> even, odd;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) (i % 2 ? odd : even).push_back(i);
  const std::string base = bench_join(lines);
  const std::string local = bench_join(bench_edit(lines, even, rng, "LOCAL"));
  const std::string remote = bench_join(bench_edit(lines, odd, rng, "REMOTE"));

  const auto dir =
      std::filesystem::temp_directory_path() / ("ks-text-merge-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto put = [&](const char* name, const std::string& s) {
    std::ofstream(dir / name, std::ios::binary) << s;
    return (dir / name).string();
  };
  const std::string b = put("base.md", base), l = put("local.md", local),
                    r = put("remote.md", remote);
  const auto git_merge = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
      execlp("git", "git", "merge-file", "-p", l.c_str(), b.c_str(), r.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    rusage used{};
    wait4(pid, &status, 0, &used);
    return bench_cpu_ms(used);
  };
  std::size_t merged_size = 0;
  const auto ours = [&] {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    merged_size = ks::merge::text_merge(base, local, remote).size();
    getrusage(RUSAGE_SELF, &after);
    return bench_cpu_ms(after) - bench_cpu_ms(before);
  };
  ours();
  git_merge();
  const int runs = 9;
  const double git_ms = bench_median_ms(runs, git_merge);
  const double ours_ms = bench_median_ms(runs, ours);
  if (!std::getenv("KS_BENCH_KEEP"))
    std::filesystem::remove_all(dir);
  else
    std::printf("%s\n", dir.c_str());
  std::printf(
      "1 MB Markdown, 100 edits a side: text_merge %.2f ms, git merge-file %.2f ms, "
      "ratio %.2f (merged %zu bytes)\n",
      ours_ms, git_ms, ours_ms / git_ms, merged_size);
  return 0;
}
