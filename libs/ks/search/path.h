#pragma once
// Path search: a fuzzy search over a snapshot of the tree's paths. Built once for a search the
// user types and refines; each new pattern refreshes `results` (at most 100, best first), and a
// pattern that extends the previous one only looks again at what that one matched.
//
//   auto searcher = search::search_paths(core);
//   search::update_path_pattern(searcher, "nts");
//   for (const auto& r : searcher.results) ...      // r.parent, r.name, r.fuzzy_positions
//
// Patterns use the matcher's syntax (ks/search/pattern.h) with smart case and smart
// normalisation. The empty pattern lists the files named in the priority list first (the one
// named last first), then the most recently modified.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "ks/tree/file.h"
#include "ks/tree/tree.h"
#include "ks/search/matcher.h"
#include "ks/search/results.h"

namespace ks::core {
struct Ks;
}

namespace ks::search {

inline constexpr std::size_t kMaxPathResults = 100;

struct PathItem {
  tree::File file;
  std::string path;  // what the matcher matches: "/a/b.md", a folder's ends in "/"
  std::string name;
  std::string parent;
};

struct PathSearcher {
  std::unique_ptr<Matcher> matcher;  // item i of the matcher is items[i]
  std::vector<PathItem> items;
  std::vector<SearchResult> results;
  std::string pattern;
  std::vector<base::Uuid> priority_ids;
};

// The delimiters "/,:;|", case folding and normalisation, the start of a text counted as
// following white space.
MatcherConfig path_matcher_config();

// Never fails: a listing that fails counts as empty.
PathSearcher search_paths(const core::Ks& core);

// The searcher over `paths` (id, path as list_paths_with_ids gives them), leaving out the root
// and every id without a record in `files`, with the empty pattern's listing in `results`.
PathSearcher run_path_search(const std::vector<std::pair<base::Uuid, std::string>>& paths,
                             const tree::IdMap<tree::File>& files);

// Sets the pattern and waits, polling the matcher every 10 ms, for its ranking.
void update_path_pattern(PathSearcher& searcher, std::string_view text);

// Rebuilds `results` from the matcher's last ranking.
void collect_path_matches(PathSearcher& searcher);

}  // namespace ks::search
