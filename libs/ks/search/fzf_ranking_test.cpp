// Our path ranking next to fzf's (`fzf --filter`, the Debian package) on a few thousand paths of
// the kind a notes account holds. The scoring follows fzf's second algorithm, so the best match
// must be the same and the top ten must mostly agree. Differences by design:
// - we count a grapheme cluster as one character (fzf counts code points), which moves lengths
//   and positions only for text with combining marks or emoji;
// - fzf's OR operator ("|") and its other search schemes are not part of our syntax.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "ks/tree/file.h"
#include "ks/search/path.h"

extern char** environ;

namespace ks::search {
namespace {

std::vector<std::string> realistic_paths() {
  std::mt19937 rng(2026);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> tops = {"notes",   "projects", "journal", "recipes", "work",
                                         "archive", "Reading",  "Travel",  "ideas",   "home"};
  const std::vector<std::string> subs = {"2023",   "2024",         "kestrelle", "garden",
                                         "drafts", "Meetings",     "clients",   "taxes",
                                         "books",  "side-project", "q3_review", "Italy"};
  const std::vector<std::string> stems = {
      "todo",         "README",          "Meeting Notes", "weekly_review",  "WeeklyReview",
      "design-doc",   "Pasta Carbonara", "shopping list", "ideas",          "reading-list",
      "packing",      "budget",          "retro",         "standup",        "roadmap",
      "interview",    "recipe card",     "notes",         "changelog",      "Quarterly Plan",
      "book summary", "daily log",       "errands",       "birthday gifts", "resume"};
  std::vector<std::string> out;
  std::set<std::string> seen;
  while (out.size() < 3000) {
    std::string p = "/" + pick(tops);
    const unsigned depth = rng() % 3;
    for (unsigned d = 0; d < depth; ++d) p += "/" + pick(subs);
    if (rng() % 7 == 0) {
      p += "/";  // a folder
    } else {
      std::string stem = pick(stems);
      if (rng() % 3 == 0)
        stem += " " + std::to_string(2020 + rng() % 6) + "-0" + std::to_string(1 + rng() % 9);
      p += "/" + stem + (rng() % 5 == 0 ? ".txt" : ".md");
    }
    if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

// fzf's ranking of the lines of `input` for `pattern`; nothing when fzf cannot be run.
std::optional<std::vector<std::string>> fzf_filter(const std::filesystem::path& input,
                                                   const std::string& pattern) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  std::string filter = "--filter=" + pattern;
  char* argv[] = {const_cast<char*>("fzf"), filter.data(), nullptr};
  // fzf reads its defaults from the environment: give it none of the user's.
  std::string path =
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
  char* envp[] = {path.data(), const_cast<char*>("LANG=C.UTF-8"), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "fzf", &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // 1: no match, which is an answer too.
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1))
    return std::nullopt;
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

std::string result_path(const SearchResult& r) {
  std::string p = r.parent == "/" ? "/" + r.name : r.parent + "/" + r.name;
  return r.is_folder ? p + "/" : p;
}

TEST(FzfRanking, BestMatchAndTopTenAgreeWithFzf) {
  const auto paths = realistic_paths();
  const auto dir =
      std::filesystem::temp_directory_path() / ("ks-fzf-" + base::Uuid::new_v4().to_string());
  std::filesystem::create_directories(dir);
  const auto input = dir / "paths.txt";
  {
    std::ofstream f(input);
    for (const auto& p : paths) f << p << "\n";
  }
  std::vector<std::pair<base::Uuid, std::string>> listed;
  tree::IdMap<tree::File> files;
  for (const auto& p : paths) {
    tree::File f;
    f.id = base::Uuid::new_v4();
    f.file_type = p.ends_with("/") ? model::FileType{model::file_type::Folder{}}
                                   : model::FileType{model::file_type::Document{}};
    files.emplace(f.id, f);
    listed.emplace_back(f.id, p);
  }
  auto searcher = run_path_search(listed, files);

  const char* patterns[] = {"todo",      "meet",     "nts",      "readme",        "pasta",
                            "jrnl23",    "proj des", "wkrv",     "2024 03",       "kestrelle",
                            "'notes",    "^/rec",    "md$ plan", "!journal todo", "Meeting",
                            "ital pack", "q3rev",    "bk sum",   "garden/",       "WeeklyReview"};
  if (!fzf_filter(input, "todo")) GTEST_SKIP() << "fzf is not installed (scripts/bootstrap)";
  for (const char* pattern : patterns) {
    update_path_pattern(searcher, pattern);
    auto theirs = fzf_filter(input, pattern);
    ASSERT_TRUE(theirs) << pattern;
    ASSERT_EQ(searcher.results.empty(), theirs->empty()) << pattern;
    if (theirs->empty()) continue;
    EXPECT_EQ(result_path(searcher.results[0]), theirs->front()) << pattern;
    std::set<std::string> ours_top, theirs_top;
    for (std::size_t i = 0; i < 10 && i < searcher.results.size(); ++i)
      ours_top.insert(result_path(searcher.results[i]));
    for (std::size_t i = 0; i < 10 && i < theirs->size(); ++i) theirs_top.insert((*theirs)[i]);
    std::size_t shared = 0;
    for (const auto& p : ours_top) shared += theirs_top.count(p);
    EXPECT_GE(shared * 10, std::min(ours_top.size(), theirs_top.size()) * 7)
        << pattern << ": " << shared << " of the top ten shared";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ks::search
