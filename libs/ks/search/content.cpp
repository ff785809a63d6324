#include "ks/search/content.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "base/utf8.h"
#include "ks/core/ks.h"
#include "ks/model/username.h"
#include "ks/search/chars.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"
#include "ks/service/paths_search.h"
#include "ks/tree/tree.h"

namespace ks::search {

namespace {

constexpr unsigned kFallbackContentWorkers = 4;

bool content_white(UChar32 c) {
  return c >= 0 && u_isUWhiteSpace(c);
}

bool continuation_byte(std::string_view s, std::size_t at) {
  return at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80;
}
// The start of the character holding byte `at`, or of the next one.
std::size_t code_point_floor(std::string_view s, std::size_t at) {
  while (at > 0 && continuation_byte(s, at)) --at;
  return at;
}
std::size_t code_point_ceil(std::string_view s, std::size_t at) {
  while (continuation_byte(s, at)) ++at;
  return at;
}
std::size_t next_code_point(std::string_view s, std::size_t at) {
  return code_point_ceil(s, at + 1);
}

UChar32 code_point_at(std::string_view s, std::size_t at) {
  UChar32 c = 0;
  auto i = static_cast<int32_t>(at);
  U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
  return c;
}

std::vector<std::string> query_words(std::string_view query) {
  std::vector<std::string> words;
  std::string cur;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(query.size());
  while (i < n) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(query.data(), i, n, c);
    if (content_white(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(query.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

std::string_view trim_unicode_white(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    auto i = static_cast<int32_t>(b);
    UChar32 c = 0;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    if (!content_white(c)) break;
    b = static_cast<std::size_t>(i);
  }
  std::size_t e = s.size();
  while (e > b) {
    auto i = static_cast<int32_t>(e);
    UChar32 c = 0;
    U8_PREV(s.data(), 0, i, c);
    if (!content_white(c)) break;
    e = static_cast<std::size_t>(i);
  }
  return s.substr(b, e - b);
}

struct ContentQueue {
  std::mutex mu;
  std::vector<tree::File> files;
};
struct LoadedDocuments {
  std::mutex mu;
  std::vector<ContentDocument> documents;
};

// The first listed path of each id. A scan of the listing per document made loading quadratic
// in the size of the tree.
using PathIndex = tree::IdMap<std::string_view>;

PathIndex index_paths(const std::vector<std::pair<base::Uuid, std::string>>& paths) {
  PathIndex index;
  index.reserve(paths.size());
  for (const auto& [id, p] : paths) index.try_emplace(id, p);
  return index;
}

void content_search_worker(const core::Ks core, ContentQueue& queue, const PathIndex& paths,
                           LoadedDocuments& loaded) {
  for (;;) {
    tree::File file;
    {
      std::lock_guard lock(queue.mu);
      if (queue.files.empty()) return;
      file = std::move(queue.files.back());
      queue.files.pop_back();
    }
    auto bytes = service::read_document(core, file.id, false);
    if (!bytes) continue;
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!base::is_utf8(text)) continue;
    std::string_view path;
    if (auto it = paths.find(file.id); it != paths.end()) path = it->second;
    auto [parent, name] = service::split_search_path(path);
    ContentDocument doc{std::move(file), std::move(name), std::move(parent), lowercase_text(text)};
    std::lock_guard lock(loaded.mu);
    loaded.documents.push_back(std::move(doc));
  }
}

struct Candidate {
  int tier;
  std::size_t name_phrases, content_phrases, name_words, path_count, content_count;
  std::string display_path;
  std::size_t document;
  std::vector<SearchMatch> path_matches, content_matches;
};

}  // namespace

std::string lowercase_text(std::string_view text) {
  return model::lower_username(text);
}

std::vector<tree::File> keep_markdown_documents(std::vector<tree::File> files) {
  std::erase_if(files, [](const tree::File& f) {
    return !model::is_document(f.file_type) || !std::string_view(f.name).ends_with(".md");
  });
  return files;
}

ContentSearcher search_content(const core::BlockingKs& core) {
  return search_content_of(core.core);
}

ContentSearcher search_content_of(const core::Ks& core) {
  auto listed = service::list_metadatas(core);
  auto listed_paths = service::list_paths_with_ids(core, std::nullopt);
  const std::vector<std::pair<base::Uuid, std::string>> listing =
      listed_paths ? std::move(*listed_paths) : std::vector<std::pair<base::Uuid, std::string>>{};
  const PathIndex paths = index_paths(listing);
  ContentQueue queue;
  if (listed) queue.files = keep_markdown_documents(std::move(*listed));
  LoadedDocuments loaded;

  unsigned count = std::thread::hardware_concurrency();
  if (count == 0) count = kFallbackContentWorkers;
  std::vector<std::thread> workers;
  std::vector<std::exception_ptr> failures(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers.emplace_back([&, i, worker_core = core] {
        try {
          content_search_worker(worker_core, queue, paths, loaded);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      break;  // fewer workers; without any, this thread reads the documents itself
    }
  }
  if (workers.empty()) content_search_worker(core, queue, paths, loaded);
  for (auto& t : workers) t.join();
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);  // a worker's failure is the caller's

  ContentSearcher s;
  s.documents = std::move(loaded.documents);
  return s;
}

void update_content_query(ContentSearcher& s, std::string_view text) {
  std::string query = lowercase_text(trim_unicode_white(text));
  if (query == s.query) return;
  s.query = std::move(query);
  run_content_search(s);
}

void run_content_search(ContentSearcher& s) {
  s.results.clear();
  if (s.query.empty()) return;
  const auto words = query_words(s.query);
  std::vector<Candidate> candidates;
  for (std::size_t d = 0; d < s.documents.size(); ++d) {
    const ContentDocument& doc = s.documents[d];
    const std::string parent = lowercase_text(doc.parent);
    const std::string name = lowercase_text(doc.name);
    std::string display;
    std::size_t name_start = 0;
    if (parent == "/") {
      display = "/" + name;
      name_start = 1;
    } else {
      display = parent + "/" + name;
      name_start = parent.size() + 1;
    }
    std::vector<bool> found(words.size(), false);
    auto path_matches = service::find_query_matches(display, s.query, words, found);
    auto content_matches = service::find_query_matches(doc.content, s.query, words, found);
    if (std::find(found.begin(), found.end(), false) != found.end()) continue;
    Candidate c{};
    for (const auto& m : path_matches) {
      if (m.end <= name_start) continue;
      if (m.exact)
        ++c.name_phrases;
      else
        ++c.name_words;
    }
    for (const auto& m : content_matches)
      if (m.exact) ++c.content_phrases;
    c.path_count = path_matches.size();
    c.content_count = content_matches.size();
    c.tier = c.name_phrases > 0 ? 0 : c.content_phrases > 0 ? 1 : c.name_words > 0 ? 2 : 3;
    c.display_path = std::move(display);
    c.document = d;
    c.path_matches = std::move(path_matches);
    c.content_matches = std::move(content_matches);
    candidates.push_back(std::move(c));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.tier != b.tier) return a.tier < b.tier;
                     if (a.name_phrases != b.name_phrases) return a.name_phrases > b.name_phrases;
                     if (a.content_phrases != b.content_phrases)
                       return a.content_phrases > b.content_phrases;
                     if (a.name_words != b.name_words) return a.name_words > b.name_words;
                     if (a.path_count != b.path_count) return a.path_count > b.path_count;
                     if (a.content_count != b.content_count)
                       return a.content_count > b.content_count;
                     return a.display_path < b.display_path;
                   });
  s.results.reserve(candidates.size());
  for (auto& c : candidates) {
    const ContentDocument& doc = s.documents[c.document];
    SearchResult r;
    r.name = doc.name;
    r.parent = doc.parent;
    r.path_matches = std::move(c.path_matches);
    r.content_matches = std::move(c.content_matches);
    r.id = doc.file.id;
    r.is_folder = false;
    s.results.push_back(std::move(r));
  }
}

std::optional<std::tuple<std::string_view, std::string_view, std::string_view>> match_content(
    const ContentSearcher& s, const base::Uuid& id, const SearchMatch& match, std::size_t context) {
  const ContentDocument* doc = nullptr;
  for (const auto& d : s.documents) {
    if (d.file.id == id) {
      doc = &d;
      break;
    }
  }
  if (doc == nullptr) return std::nullopt;
  const std::string_view text = doc->content;
  // Only the characters within reach of the match are looked at, so an excerpt costs the same
  // in a long text as in a short one. An offset inside a character counts from the next one.
  const std::size_t w_at = code_point_ceil(
      text, static_cast<std::size_t>(std::min<std::uint64_t>(match.start, text.size())));
  const std::size_t v_at = std::max(
      w_at, code_point_ceil(
                text, static_cast<std::size_t>(std::min<std::uint64_t>(match.end, text.size()))));

  // Before: the up to `context` characters that precede the match, nearest first. Only when more
  // characters precede them is the window cut, just after its first white space (counted from
  // the far end), or at its far end.
  std::size_t from = 0;
  {
    std::vector<std::size_t> back;  // starts of the characters before the match, nearest first
    back.reserve(std::min<std::size_t>(context, 64));
    std::size_t at = w_at;
    while (at > 0 && back.size() < context) {
      at = code_point_floor(text, at - 1);
      back.push_back(at);
    }
    if (at > 0 && !back.empty()) {
      from = back.back();
      for (std::size_t k = back.size(); k-- > 0;) {
        if (content_white(code_point_at(text, back[k]))) {
          from = k == 0 ? w_at : back[k - 1];
          break;
        }
      }
    } else if (at > 0) {
      from = w_at;  // no context at all
    }
  }
  // After: the up to `context` characters that follow the match. Only when more follow them is
  // the window cut, before its last white space, or at its far end.
  std::size_t to = text.size();
  {
    std::vector<std::size_t> ahead;  // starts of the characters after the match, nearest first
    ahead.reserve(std::min<std::size_t>(context, 64));
    std::size_t at = v_at;
    while (at < text.size() && ahead.size() < context) {
      ahead.push_back(at);
      at = next_code_point(text, at);
    }
    if (at < text.size()) {
      to = at;
      for (std::size_t k = ahead.size(); k-- > 0;) {
        if (content_white(code_point_at(text, ahead[k]))) {
          to = ahead[k];
          break;
        }
      }
    }
  }
  // No cut splits a grapheme cluster, the match's own edges included: a match that begins or
  // ends inside one (the "e" of an "e" with a combining accent) shows the cluster whole, and the
  // windows around it take whole clusters too (never past the match).
  const std::size_t match_begin = grapheme_floor(text, w_at);
  const std::size_t match_end = std::max(match_begin, grapheme_ceil(text, v_at));
  const std::size_t begin = std::min(grapheme_floor(text, from), match_begin);
  const std::size_t end = std::max(grapheme_ceil(text, to), match_end);
  return std::tuple{text.substr(begin, match_begin - begin),
                    text.substr(match_begin, match_end - match_begin),
                    text.substr(match_end, end - match_end)};
}

}  // namespace ks::search
