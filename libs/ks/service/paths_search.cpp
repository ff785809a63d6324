#include "ks/service/paths_search.h"

#include <algorithm>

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
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::string& word = words[w];
    each_occurrence(text, word, [&](std::size_t at) {
      if (w < found.size()) found[w] = true;
      const bool covered = std::any_of(out.begin(), out.end(), [&](const SearchMatch& r) {
        return r.start <= at && at < r.end;
      });
      if (!covered) out.push_back({at, at + word.size(), false});
    });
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
