#pragma once
// Text helpers of the path and content searches: splitting a result's path for display, marking
// where a query occurs in a document, and turning a matched (id, path) pair into a result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/tree/file.h"
#include "ks/tree/tree.h"

namespace ks::service {

// (folder part, last component), trailing "/" removed first: "/a/b/" -> ("/a", "b"),
// "/a" -> ("/", "a"), "a" -> ("", "a").
std::pair<std::string, std::string> split_search_path(std::string_view path);

// Byte offsets [start, end) into the searched text.
struct SearchMatch {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool exact = false;  // the whole query, not one of its words

  static constexpr std::string_view kName = "SearchMatch";
  static constexpr auto fields() {
    return std::tuple{base::field("start", &SearchMatch::start),
                      base::field("end", &SearchMatch::end),
                      base::field("exact", &SearchMatch::exact)};
  }
  bool operator==(const SearchMatch&) const = default;
};

// Every non-overlapping occurrence of the whole query, then of each word unless it starts inside
// a range already marked; sets found[i] when word i occurs at all. `found` has a flag per word
// (extra flags are left alone). Exact byte matching: fold case before calling.
std::vector<SearchMatch> find_query_matches(std::string_view text, std::string_view query,
                                                    const std::vector<std::string>& words,
                                                    std::vector<bool>& found);

std::optional<std::pair<tree::File, std::string>> search_result_for_path(
    const tree::IdMap<tree::File>& files, const base::Uuid& id, std::string path);

}  // namespace ks::service
