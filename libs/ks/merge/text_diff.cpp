#include "ks/merge/text_diff.h"

#include <algorithm>

#include "ks/merge/sequence_diff.h"
#include "ks/merge/unicode_segs.h"

namespace ks::merge {

std::size_t segment_at(const std::vector<std::size_t>& bounds, std::size_t offset) {
  const auto it = std::upper_bound(bounds.begin(), bounds.end(), offset);
  if (it == bounds.begin()) return 0;
  return static_cast<std::size_t>(it - bounds.begin()) - 1;
}

std::vector<std::uint32_t> TokenIds::ids(std::string_view text,
                                         const std::vector<std::size_t>& starts) {
  std::vector<std::uint32_t> out;
  out.reserve(starts.empty() ? 0 : starts.size() - 1);
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    const auto token = text.substr(starts[k], starts[k + 1] - starts[k]);
    auto [it, added] = ids_.try_emplace(token, static_cast<std::uint32_t>(ids_.size()));
    out.push_back(it->second);
  }
  return out;
}

DiffBase DiffBase::prepare(std::string_view text, TokenIds& interner) {
  DiffBase b;
  b.text = text;
  // Room for the gap of the text buffer that takes these boundaries over.
  b.bounds = segment_bounds(text, kDiffBaseSpareBounds);
  b.starts = word_starts(text);
  b.ids = interner.ids(text, b.starts);
  return b;
}

std::vector<TextEdit> text_diff(const DiffBase& old_side, TokenIds& interner,
                                std::string_view new_text) {
  std::vector<TextEdit> edits;
  if (old_side.text == new_text) return edits;
  const auto& old_bounds = old_side.bounds;
  const auto& old_starts = old_side.starts;
  const auto new_starts = word_starts(new_text);
  const auto new_ids = interner.ids(new_text, new_starts);
  std::size_t o = 0, n = 0;
  for (const DiffRun& r : diff_sequences(old_side.ids, new_ids)) {
    if (r.equal) {
      o += r.old_len;
      n += r.new_len;
      continue;
    }
    const std::size_t start = segment_at(old_bounds, old_starts[o]);
    const std::size_t end = segment_at(old_bounds, old_starts[o + r.old_len]);
    // Only the bytes of the new text are needed, so its clusters are looked up where a change
    // starts and ends rather than counted over the whole text.
    const std::size_t from = cluster_start_at(new_text, new_starts[n]);
    const std::size_t to = cluster_start_at(new_text, new_starts[n + r.new_len]);
    const auto text = new_text.substr(from, to - from);
    o += r.old_len;
    n += r.new_len;
    if (!edits.empty() && edits.back().end == start) {
      edits.back().end = end;
      edits.back().text.append(text);
    } else {
      edits.push_back({start, end, std::string(text)});
    }
  }
  return edits;
}

std::vector<TextEdit> text_diff(std::string_view old_text, std::string_view new_text) {
  TokenIds interner;
  const auto old_side = DiffBase::prepare(old_text, interner);
  return text_diff(old_side, interner, new_text);
}

}  // namespace ks::merge
