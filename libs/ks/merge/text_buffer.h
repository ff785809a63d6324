#pragma once
// The text a merge writes into. Edits are queued against a version of the text (the number of
// edits applied when they were queued) and, when the buffer is updated, each is moved over the
// edits applied since that version (operational transformation) and applied. An edit that
// overlaps one applied before it is dropped, so of two conflicting edits the first queued wins.
//
//   auto buffer = TextBuffer::from_text(base);
//   buffer.queue(local_edits);   // all against version 0
//   buffer.queue(remote_edits);
//   buffer.update();
//   std::string merged = buffer.text();
//
// Positions are grapheme-cluster indices. Text and cluster boundaries are kept in gap buffers
// and boundaries are recomputed only around each edit, so an edit costs about the distance
// from the previous one rather than the length of the text.
//
// An edit can make clusters join or split across its edges (a CR put before an LF, a letter
// before a combining mark, one regional indicator more in a run of flags): the clusters after
// it are then not the old ones shifted by a count. Positions of later edits follow such an edit
// by bytes: a position keeps its place in the text, and one that falls inside a cluster formed
// by the join goes to that cluster's end when it is moved "after" and to its start otherwise.
// Every position so stays within the text it indexes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks/merge/text_diff.h"

namespace ks::merge {

// Moves position `p` over an applied edit that replaced the range between `a` and `b` (either
// order) with `inserted_len` clusters: below the range it stays; above it, it shifts by the
// change of length; inside or on the range's edges it goes to the range's start, or past the
// inserted text when `after` is set.
void transform_position(std::size_t a, std::size_t b, std::size_t inserted_len, bool after,
                        std::size_t& p);

class TextBuffer {
 public:
  static TextBuffer from_text(std::string_view text);
  // With the text's cluster boundaries already computed (segment_bounds32(text)).
  static TextBuffer from_text(std::string_view text, std::vector<std::uint32_t> bounds);

  void queue(std::span<const TextEdit> edits);
  void update();

  std::string text() const;
  std::size_t seq() const { return seq_; }
  std::size_t cluster_count() const;

 private:
  struct Queued {
    TextEdit edit;
    std::size_t base_seq = 0;
  };
  // Where the positions of the text before an applied edit stand after it.
  struct Moves {
    std::size_t lo = 0, hi = 0;    // the edit's range, before it was applied
    std::size_t inserted_len = 0;  // clusters its text added (never below 0)
    // Set when clusters joined or split across the edit's edges; the rest is used only then.
    bool rejoined = false;
    std::size_t at = 0, len = 0;      // bytes: where its text starts, and how long it is
    std::size_t first_index = 0;      // the index of window[0] after the edit
    std::vector<std::size_t> window;  // boundaries after the edit, up to the resync point
    std::vector<std::size_t> tail;    // old boundaries hi+1 ..= resync, as bytes after the edit
    std::size_t resync = 0;           // the first old boundary at or past hi that still stands
    std::ptrdiff_t shift = 0;         // from the resync point on, new index = old index + shift

    std::size_t move(std::size_t p, bool after) const;
  };
  struct Transformed {
    TextEdit edit;
    Moves moves;
  };

  static void transform_edit(TextEdit& e, const Moves& t);
  Moves apply_edit(const TextEdit& edit);
  std::size_t bound(std::size_t i) const;
  void move_text_gap(std::size_t pos);
  void move_bounds_gap(std::size_t index);
  std::size_t text_size() const { return text_.size() - (text_gap_end_ - text_gap_start_); }
  std::size_t bounds_size() const { return bounds_.size() - (bounds_gap_end_ - bounds_gap_start_); }
  void copy_text(std::size_t from, std::size_t to, std::string& out) const;

  // Text bytes with a gap at [text_gap_start_, text_gap_end_).
  std::string text_;
  std::size_t text_gap_start_ = 0;
  std::size_t text_gap_end_ = 0;
  // Cluster boundaries with a gap; those before it are offsets from the text's start, those
  // after it offsets from the text's end, so an edit at the gap changes none of them. In 32
  // bits: the gap's moves over them are most of the cost of applying edits, and no text the
  // segmentation accepts is longer.
  std::vector<std::uint32_t> bounds_;
  std::size_t bounds_gap_start_ = 0;
  std::size_t bounds_gap_end_ = 0;

  std::size_t seq_ = 0;
  std::size_t processed_ = 0;
  std::vector<Queued> queued_;
  std::vector<Transformed> transformed_;
};

}  // namespace ks::merge
