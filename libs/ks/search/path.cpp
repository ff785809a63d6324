/*
 * Ranks a snapshot of file paths against a typed pattern and turns the ranking into displayable
 * results. search_paths loads the records and paths, run_path_search feeds the matcher and `items`
 * in step, and update_path_pattern reparses, waits for the matcher and calls collect_path_matches.
 * The state lives in PathSearcher, whose matcher reports matches as indices into `items`, so the
 * two must grow together.
 */
#include "ks/search/path.h"

#include <algorithm>
#include <optional>

#include "ks/core/core_db.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"
#include "ks/service/paths_search.h"

namespace ks::search {

namespace {

constexpr std::uint32_t kPathPollMs = 10;

SearchResult path_result(const PathItem& item, std::vector<std::uint32_t> positions) {
  SearchResult r;
  r.name = item.name;
  r.parent = item.parent;
  r.fuzzy_positions = std::move(positions);
  r.id = item.file.id;
  r.is_folder = model::is_folder(item.file.file_type);
  return r;
}

}  // namespace

MatcherConfig path_matcher_config() {
  MatcherConfig c;
  c.delimiters = U"/,:;|";
  c.ignore_case = true;
  c.normalize = true;
  c.initial_class = CharClass::kWhite;
  return c;
}

PathSearcher run_path_search(const std::vector<std::pair<base::Uuid, std::string>>& paths,
                             const tree::IdMap<tree::File>& files) {
  PathSearcher s;
  s.matcher = std::make_unique<Matcher>(path_matcher_config());
  s.items.reserve(paths.size());
  for (const auto& [id, path] : paths) {
    auto file = files.find(id);
    // Both skips come before the matcher's add: an entry added to only one side would shift each
    // later index, and results would name the wrong files.
    if (file == files.end()) continue;
    if (path == "/") continue;  // the root
    auto [parent, name] = service::split_search_path(path);
    s.matcher->add(path);
    s.items.push_back(PathItem{file->second, path, std::move(name), std::move(parent)});
  }
  // With the empty pattern this also fills `results`, here still without priorities because
  // `priority_ids` is empty.
  update_path_pattern(s, "");
  return s;
}

PathSearcher search_paths(const core::Ks& core) {
  auto listed = service::list_metadatas(core);
  auto paths = service::list_paths_with_ids(core, std::nullopt);
  tree::IdMap<tree::File> files;
  if (listed)
    for (auto& f : *listed) files.emplace(f.id, std::move(f));
  static const std::vector<std::pair<base::Uuid, std::string>> kNoPaths;
  PathSearcher s = run_path_search(paths ? *paths : kNoPaths, files);
  {
    auto tx = core::ro_transaction(core);
    s.priority_ids = tx->table<core::kIdList10>().get();
  }
  // run_path_search collected before the priority ids were read, so the order has to be built
  // again; the matcher's ranking itself is unchanged.
  collect_path_matches(s);
  return s;
}

void update_path_pattern(PathSearcher& s, std::string_view text) {
  // Byte-wise: the new text begins with the old one (an identical text counts).
  const bool extends = text.size() >= s.pattern.size() && text.starts_with(s.pattern);
  s.matcher->reparse(text, CaseMatching::kSmart, Normalization::kSmart, extends);
  // Stored only after `extends` has been computed against the previous text.
  s.pattern = std::string(text);
  while (s.matcher->tick(kPathPollMs).running) {
  }
  collect_path_matches(s);
}

void collect_path_matches(PathSearcher& s) {
  s.results.clear();
  const auto& matched = s.matcher->matched();
  if (!s.pattern.empty()) {
    const std::size_t n = std::min(kMaxPathResults, matched.size());
    s.results.reserve(n);
    for (std::size_t k = 0; k < n; ++k)
      s.results.push_back(path_result(s.items[matched[k]], s.matcher->positions(matched[k])));
    return;
  }
  // The empty pattern: priority first (the id whose last mention is latest first), then the
  // newest; otherwise the matcher's order.
  std::unordered_map<base::Uuid, std::size_t, tree::UuidHasher> priority;
  // A repeated id keeps its highest index, since later writes overwrite earlier ones: for [plan,
  // today, plan], plan gets 2 and today 1, so plan is listed first.
  for (std::size_t i = 0; i < s.priority_ids.size(); ++i) priority[s.priority_ids[i]] = i;
  struct Key {
    std::uint32_t item;
    std::optional<std::size_t> priority;
    std::uint64_t last_modified;
  };
  std::vector<Key> keys;
  keys.reserve(matched.size());
  for (std::uint32_t item : matched) {
    const auto& f = s.items[item].file;
    auto p = priority.find(f.id);
    keys.push_back(
        {item, p == priority.end() ? std::nullopt : std::optional(p->second), f.last_modified});
  }
  // Stable, so that items equal in priority and modification time stay in the matcher's order.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.priority.has_value() != b.priority.has_value()) return a.priority.has_value();
    if (a.priority && *a.priority != *b.priority) return *a.priority > *b.priority;
    return a.last_modified > b.last_modified;
  });
  const std::size_t n = std::min(kMaxPathResults, keys.size());
  s.results.reserve(n);
  for (std::size_t k = 0; k < n; ++k) s.results.push_back(path_result(s.items[keys[k].item], {}));
}

}  // namespace ks::search
