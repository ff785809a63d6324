#pragma once
// Myers' shortest-edit-script diff of two sequences of element ids (equal ids, equal
// elements), in linear space (the middle-snake divide and conquer), with no cost limit, then
// compacted: a run of changed elements that can slide over equal neighbours is moved to join an
// adjacent change, and where it can line up with a change on the other side it does. Common
// prefixes and suffixes are matched first.
//
//   std::vector<DiffRun> runs = diff_sequences(old_ids, new_ids);
//
// Time O((N+M)·D) for D differences; memory O(N+M).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ks::merge {

// One run of the diff: `old_len` elements of the old sequence against `new_len` of the new.
// An equal run has equal lengths and `equal` set; a change run has at least one length above 0.
struct DiffRun {
  bool equal = false;
  std::size_t old_len = 0;
  std::size_t new_len = 0;
  bool operator==(const DiffRun&) const = default;
};

// Where a sequence's elements fall into lines (any partition will do): the index of each
// line's first element, ascending, then the sequence's length; and an id per line, equal for an
// old and a new line only when their elements are equal. With them the diff passes long equal
// stretches a line at a time; the runs are exactly those found without them.
struct SequenceLines {
  std::span<const std::uint32_t> starts;  // one more entry than lines
  std::span<const std::uint32_t> ids;
};

// The runs, in order, covering both sequences; two change runs are never adjacent.
std::vector<DiffRun> diff_sequences(std::span<const std::uint32_t> old_ids,
                                    std::span<const std::uint32_t> new_ids);
std::vector<DiffRun> diff_sequences(std::span<const std::uint32_t> old_ids,
                                    std::span<const std::uint32_t> new_ids,
                                    const SequenceLines& old_lines, const SequenceLines& new_lines);

}  // namespace ks::merge
