#pragma once
// Content search: the Markdown documents whose path or text holds every word of a query. The
// documents are read once, in parallel, and kept lowercased; each query is then a scan of memory.
//
//   auto searcher = search::search_content(blocking_core);
//   search::update_content_query(searcher, "Meeting notes");
//   for (const auto& r : searcher.results)
//     for (const auto& m : r.content_matches)
//       if (auto s = search::match_content(searcher, r.id, m, 40)) ...  // before, match, after
//
// Ranking, best first: the whole query in the name; the whole query in the text; words in the
// name; then more whole-query matches, more word matches, more matches in the path and in the
// text; then the display path in byte order.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/uuid.h"
#include "ks/tree/file.h"
#include "ks/search/results.h"

namespace ks::core {
struct Ks;
struct BlockingKs;
}  // namespace ks::core

namespace ks::search {

struct ContentDocument {
  tree::File file;
  std::string name;
  std::string parent;   // "" when the document's path was not listed
  std::string content;  // the text, lowercased with Unicode's full mapping
};

struct ContentSearcher {
  std::vector<ContentDocument> documents;  // in the order the workers finished them
  std::vector<SearchResult> results;
  std::string query;
};

// Documents whose name ends in ".md" (that case exactly), in their order.
std::vector<tree::File> keep_markdown_documents(std::vector<tree::File> files);

// Reads every Markdown document on worker threads of its own (one per hardware thread) and
// joins them before it returns. Never fails: what cannot be listed, read or decoded as UTF-8 is
// left out.
ContentSearcher search_content(const core::BlockingKs& core);
// The same over a core handle, for callers that hold no blocking handle.
ContentSearcher search_content_of(const core::Ks& core);

// Trims and lowercases the query; searches again only when that changed it.
void update_content_query(ContentSearcher& searcher, std::string_view text);
void run_content_search(ContentSearcher& searcher);

// Up to `context` characters around `match` in document `id`'s lowercased text, cut at white
// space where the window does not reach an end of the text and never inside a character or a
// grapheme cluster: (before, match, after). Nothing when no document with that id was loaded.
std::optional<std::tuple<std::string_view, std::string_view, std::string_view>> match_content(
    const ContentSearcher& searcher, const base::Uuid& id, const SearchMatch& match,
    std::size_t context);

// Full, language-neutral lower-casing (final sigma included).
std::string lowercase_text(std::string_view text);

}  // namespace ks::search
