#pragma once
// Unicode text segmentation of UTF-8 text: extended grapheme clusters (the characters as a user
// sees them; positions in merged text are counted in them) and word boundaries (the tokens that
// text diffs compare). Word boundaries follow the default rules of Unicode's text segmentation
// annex over the Word_Break property; ICU's own word iterator is tailored (it keeps runs of
// spaces, emoji and some scripts together differently), so it is not used for words.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ks::merge {

// Byte offsets at which the clusters of `text` begin, then text.size(). The empty text has the
// single boundary 0. `text` is valid UTF-8. `spare` more entries are reserved, for a caller
// that grows the list in place.
std::vector<std::size_t> segment_bounds(std::string_view text, std::size_t spare = 0);
// The same in 32-bit offsets, half the memory for the longest list of a merge.
std::vector<std::uint32_t> segment_bounds32(std::string_view text, std::size_t spare = 0);

// The same boundaries, appended to `out`, for the part of `text` from `from` on, where `from`
// is known to be a cluster boundary of the whole text (clusters never look back across one).
void append_segment_bounds(std::string_view text, std::size_t from, std::vector<std::size_t>& out);

// The last cluster boundary at or before `offset` (offset <= text.size()), found without
// segmenting the whole text.
std::size_t cluster_start_at(std::string_view text, std::size_t offset);

// Byte offsets at which the word-boundary segments of `text` begin, then text.size().
std::vector<std::size_t> word_starts(std::string_view text);
// The same in 32-bit offsets, half the memory for the long lists of a merge (texts are below
// 4 GiB: ICU counts in 32 bits).
std::vector<std::uint32_t> word_starts32(std::string_view text);

}  // namespace ks::merge
