#pragma once
// What both searches hand back: one result per file found, with where the query matched.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/service/paths_search.h"

namespace ks::search {

// Byte offsets [start, end) of one occurrence in a lowercased text (ks/service/paths_search.h).
using service::SearchMatch;

struct SearchResult {
  std::string name;    // the last component of the path, without a trailing "/"
  std::string parent;  // the folder's path: "/" directly under the root
  // Path search: the matched characters of the full path, as the matcher counts characters
  // (one per grapheme cluster), each pattern atom's in turn. Empty for content search.
  std::vector<std::uint32_t> fuzzy_positions;
  std::vector<SearchMatch> path_matches;     // content search: in the lowercased display path
  std::vector<SearchMatch> content_matches;  // content search: in the lowercased text
  base::Uuid id;
  bool is_folder = false;

  static constexpr std::string_view kName = "SearchResult";
  static constexpr auto fields() {
    return std::tuple{base::field("name", &SearchResult::name),
                      base::field("parent", &SearchResult::parent),
                      base::field("fuzzy_positions", &SearchResult::fuzzy_positions),
                      base::field("path_matches", &SearchResult::path_matches),
                      base::field("content_matches", &SearchResult::content_matches),
                      base::field("id", &SearchResult::id),
                      base::field("is_folder", &SearchResult::is_folder)};
  }
  bool operator==(const SearchResult&) const = default;
};

}  // namespace ks::search
