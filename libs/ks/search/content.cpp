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

namespace ks::search {

namespace {

constexpr unsigned kFallbackContentWorkers = 4;

bool content_white(UChar32 c) {
  return c >= 0 && u_isUWhiteSpace(c);
}

// Byte offset of every code point of valid UTF-8, and the text's length at the end.
std::vector<std::size_t> code_point_starts(std::string_view s) {
  std::vector<std::size_t> out;
  out.reserve(s.size() + 1);
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    out.push_back(static_cast<std::size_t>(i));
    UChar32 c = 0;
    U8_NEXT(s.data(), i, n, c);
  }
  out.push_back(s.size());
  return out;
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

void content_search_worker(const core::Ks core, ContentQueue& queue,
                           const std::vector<std::pair<base::Uuid, std::string>>& paths,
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
    std::string path;
    for (const auto& [id, p] : paths) {
      if (id == file.id) {
        path = p;
        break;
      }
    }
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
  const std::vector<std::pair<base::Uuid, std::string>> paths =
      listed_paths ? std::move(*listed_paths) : std::vector<std::pair<base::Uuid, std::string>>{};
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
  const auto starts = code_point_starts(text);
  const std::size_t n = starts.size() - 1;
  const auto count_before = [&](std::uint64_t byte) {
    return static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end() - 1, byte) -
                                    starts.begin());
  };
  const std::size_t w = count_before(match.start);
  const std::size_t v = std::max(w, count_before(match.end));

  std::size_t from = 0;
  if (w > context) {
    from = w - context;
    for (std::size_t k = w - context; k < w; ++k) {
      if (content_white(code_point_at(text, starts[k]))) {
        from = k + 1;
        break;
      }
    }
  }
  std::size_t to = n;
  if (v + context < n) {
    to = v + context;
    for (std::size_t k = v + context; k-- > v;) {
      if (content_white(code_point_at(text, starts[k]))) {
        to = k;
        break;
      }
    }
  }
  const std::size_t match_begin = starts[w];
  const std::size_t match_end = starts[v];
  // A cut never splits a grapheme cluster: a window that begins or ends inside one takes it
  // whole (never past the match itself).
  const std::size_t begin = std::min(grapheme_floor(text, starts[from]), match_begin);
  const std::size_t end = std::max(grapheme_ceil(text, starts[to]), match_end);
  return std::tuple{text.substr(begin, match_begin - begin),
                    text.substr(match_begin, match_end - match_begin),
                    text.substr(match_end, end - match_end)};
}

}  // namespace ks::search
