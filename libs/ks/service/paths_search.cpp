#include "ks/service/paths_search.h"

#include <algorithm>
#include <iterator>

namespace ks::service {

std::pair<std::string, std::string> split_search_path(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  if (slash == 0) return {std::string("/"), std::string(path.substr(1))};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

namespace {
// Left to right, without overlap. An empty needle matches nowhere: it would mark every offset.
template <class F>
void each_occurrence(std::string_view text, std::string_view needle, F&& f) {
  if (needle.empty()) return;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size()))
    f(at);
}
}  // namespace

std::vector<SearchMatch> find_query_matches(std::string_view text, std::string_view query,
                                            const std::vector<std::string>& words,
                                            std::vector<bool>& found) {
  std::vector<SearchMatch> out;
  each_occurrence(text, query, [&](std::size_t at) {
    out.push_back({at, at + query.size(), true});
  });
  // The ranges kept so far, by start. A word's occurrences come left to right, so one pointer
  // through them with the furthest end seen answers "does it begin inside a kept range" for all
  // of them in one pass; its kept ones are then merged in. A query of common letters ("e") finds
  // an occurrence every few bytes, and testing each against every range so far was quadratic.
  std::vector<SearchMatch> kept = out;
  std::vector<SearchMatch> fresh, merged;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::string& word = words[w];
    fresh.clear();
    std::size_t next = 0;
    std::uint64_t reach = 0;  // the furthest end among kept ranges that start at or before `at`
    each_occurrence(text, word, [&](std::size_t at) {
      if (w < found.size()) found[w] = true;
      while (next < kept.size() && kept[next].start <= at)
        reach = std::max(reach, kept[next++].end);
      if (reach > at) return;
      fresh.push_back({at, at + word.size(), false});
    });
    if (fresh.empty()) continue;
    out.insert(out.end(), fresh.begin(), fresh.end());
    merged.clear();
    merged.reserve(kept.size() + fresh.size());
    std::merge(kept.begin(), kept.end(), fresh.begin(), fresh.end(), std::back_inserter(merged),
               [](const SearchMatch& a, const SearchMatch& b) { return a.start < b.start; });
    kept.swap(merged);
  }
  return out;
}

std::optional<std::pair<tree::File, std::string>> search_result_for_path(
    const tree::IdMap<tree::File>& files, const base::Uuid& id, std::string path) {
  auto it = files.find(id);
  if (it == files.end()) return std::nullopt;
  return std::pair{it->second, std::move(path)};
}

}  // namespace ks::service
