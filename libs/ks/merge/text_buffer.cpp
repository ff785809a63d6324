#include "ks/merge/text_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "ks/merge/unicode_segs.h"
#include "ks/runtime/fatal.h"

namespace ks::merge {

void transform_position(std::size_t a, std::size_t b, std::size_t inserted_len, bool after,
                        std::size_t& p) {
  const std::size_t lo = std::min(a, b);
  const std::size_t hi = std::max(a, b);
  if (p < lo) return;
  if (p > hi) {
    p = p + inserted_len - (hi - lo);
    return;
  }
  p = after ? lo + inserted_len : lo;
}

namespace {

constexpr std::size_t kBufferMinGap = kDiffBaseSpareBounds;

}  // namespace

TextBuffer TextBuffer::from_text(std::string_view text) {
  return from_text(text, segment_bounds32(text));
}

TextBuffer TextBuffer::from_text(std::string_view text, std::vector<std::uint32_t> bounds) {
  TextBuffer b;
  b.text_.reserve(text.size() + kBufferMinGap);
  b.text_.assign(text);
  b.text_gap_start_ = text.size();
  b.text_.resize(text.size() + kBufferMinGap);
  bounds.reserve(bounds.size() + kBufferMinGap);
  b.text_gap_end_ = b.text_.size();
  b.bounds_ = std::move(bounds);
  b.bounds_gap_start_ = b.bounds_.size();
  b.bounds_.resize(b.bounds_.size() + kBufferMinGap);
  b.bounds_gap_end_ = b.bounds_.size();
  return b;
}

void TextBuffer::queue(std::span<const TextEdit> edits) {
  for (const TextEdit& e : edits) queued_.push_back({e, seq_});
}

std::size_t TextBuffer::Moves::move(std::size_t p, bool after) const {
  if (p < lo) return p;
  if (!rejoined) {
    transform_position(lo, hi, inserted_len, after, p);
    return p;
  }
  if (p > resync) return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) + shift);
  const std::size_t byte = p <= hi ? (after ? at + len : at) : tail[p - hi - 1];
  // window[0] <= byte <= window.back(): the window spans from before the edit to the resync.
  const auto it = std::lower_bound(window.begin(), window.end(), byte);
  std::size_t k = static_cast<std::size_t>(it - window.begin());
  if (*it != byte && !after) --k;
  return first_index + k;
}

// Moves an edit over one applied before it: an overlap (unless both are insertions) empties
// the later edit; otherwise its ends move with the earlier edit.
void TextBuffer::transform_edit(TextEdit& e, const Moves& t) {
  const std::size_t lo = t.lo, hi = t.hi;
  const bool t_inserts = lo == hi;
  if (lo < e.end && e.start < hi && !(t_inserts && e.start == e.end)) {
    e.text.clear();
    e.end = e.start;
  }
  const bool bias = t_inserts || e.start != lo;
  if (e.start < e.end) {
    e.start = t.move(e.start, true);
    e.end = t.move(e.end, false);
    // Both ends inside one cluster that a join made: what is left is an insertion there.
    if (e.end < e.start) e.end = e.start;
  } else {
    e.start = t.move(e.start, bias);
    e.end = e.start;
  }
}

void TextBuffer::update() {
  while (processed_ < queued_.size()) {
    const Queued& q = queued_[processed_];
    TextEdit e = q.edit;
    for (std::size_t i = q.base_seq; i < processed_; ++i) {
      const Transformed& t = transformed_[i];
      // An applied edit wholly after this one leaves it where it is.
      if (t.moves.lo > e.end) continue;
      transform_edit(e, t.moves);
    }
    transformed_.push_back({std::move(e), {}});
    ++processed_;
    while (seq_ < processed_) {
      Transformed& t = transformed_[seq_];
      t.moves = apply_edit(t.edit);
      ++seq_;
    }
  }
}

std::string TextBuffer::text() const {
  std::string out;
  out.reserve(text_size());
  out.append(text_, 0, text_gap_start_);
  out.append(text_, text_gap_end_, std::string::npos);
  return out;
}

std::size_t TextBuffer::cluster_count() const {
  return bounds_size() - 1;
}

std::size_t TextBuffer::bound(std::size_t i) const {
  if (i < bounds_gap_start_) return bounds_[i];
  return text_size() - bounds_[i + (bounds_gap_end_ - bounds_gap_start_)];
}

void TextBuffer::move_text_gap(std::size_t pos) {
  if (pos < text_gap_start_) {
    const std::size_t n = text_gap_start_ - pos;
    std::memmove(&text_[text_gap_end_ - n], &text_[pos], n);
    text_gap_start_ -= n;
    text_gap_end_ -= n;
  } else if (pos > text_gap_start_) {
    const std::size_t n = pos - text_gap_start_;
    std::memmove(&text_[text_gap_start_], &text_[text_gap_end_], n);
    text_gap_start_ += n;
    text_gap_end_ += n;
  }
}

void TextBuffer::move_bounds_gap(std::size_t index) {
  const std::size_t len = text_size();
  const std::size_t gap = bounds_gap_end_ - bounds_gap_start_;
  // Through a plain pointer and locals: stores into the boundaries could otherwise alias the
  // gap's own members, which would be reloaded and stored again for every element moved.
  const auto len32 = static_cast<std::uint32_t>(len);
  std::uint32_t* const b = bounds_.data();
  std::size_t start = bounds_gap_start_;
  if (start > index) {
    for (std::size_t k = start; k-- > index;) b[k + gap] = len32 - b[k];
  } else {
    for (std::size_t k = start; k < index; ++k) b[k] = len32 - b[k + gap];
  }
  start = index;
  bounds_gap_start_ = start;
  bounds_gap_end_ = start + gap;
}

void TextBuffer::copy_text(std::size_t from, std::size_t to, std::string& out) const {
  out.clear();
  if (from < text_gap_start_) {
    out.append(text_, from, std::min(to, text_gap_start_) - from);
  }
  if (to > text_gap_start_) {
    const std::size_t gap = text_gap_end_ - text_gap_start_;
    const std::size_t b = std::max(from, text_gap_start_);
    out.append(text_, b + gap, to - b);
  }
}

TextBuffer::Moves TextBuffer::apply_edit(const TextEdit& edit) {
  Moves moves;
  moves.lo = edit.start;
  moves.hi = edit.end;
  if (edit.start == edit.end && edit.text.empty()) return moves;
  const std::size_t old_count = bounds_size();
  if (edit.start > edit.end || edit.end >= old_count)
    ks::runtime::fatal("text edit outside its text");
  const std::size_t a = bound(edit.start);
  const std::size_t b = bound(edit.end);
  // Boundaries before the edit's first cluster cannot change: a boundary depends only on what
  // precedes it and the character after it. Re-segmentation starts one cluster earlier, since
  // the new text may attach to that cluster.
  const std::size_t k0 = std::max<std::size_t>(edit.start, 1);
  const std::size_t w0 = bound(k0 - 1);
  move_bounds_gap(k0);

  // Boundaries are kept in 32 bits.
  if (text_size() - (b - a) + edit.text.size() > std::numeric_limits<std::uint32_t>::max())
    ks::runtime::fatal("merged text longer than 4 GiB");

  // Replace the bytes [a, b) with the edit's text.
  move_text_gap(a);
  text_gap_end_ += b - a;
  const std::size_t len = edit.text.size();
  if (text_gap_end_ - text_gap_start_ < len) {
    const std::size_t back = text_.size() - text_gap_end_;
    const std::size_t gap = len + std::max(kBufferMinGap, text_.size() / 4);
    std::string grown;
    grown.reserve(text_gap_start_ + gap + back);
    grown.append(text_, 0, text_gap_start_);
    grown.resize(text_gap_start_ + gap);
    grown.append(text_, text_gap_end_, back);
    text_ = std::move(grown);
    text_gap_end_ = text_gap_start_ + gap;
  }
  std::memcpy(&text_[text_gap_start_], edit.text.data(), len);
  text_gap_start_ += len;

  // Segment forward from w0 until the new boundaries meet the old ones again (shifted by the
  // change of length) past the new text; from a common boundary on, the rest is the same.
  const std::size_t new_size = text_size();
  const std::size_t changed_end = a + len;
  std::string window;
  std::vector<std::size_t> found;
  // The window grows fourfold a round; the round that reaches the text's end always resyncs
  // there, the end being a boundary of both versions.
  for (std::size_t extra = 64;; extra *= 4) {
    std::size_t to = std::min(new_size, changed_end + extra);
    while (to < new_size) {
      const std::size_t gap = text_gap_end_ - text_gap_start_;
      const auto c = static_cast<unsigned char>(to < text_gap_start_ ? text_[to] : text_[to + gap]);
      if ((c & 0xC0) != 0x80) break;
      ++to;
    }
    copy_text(w0, to, window);
    found.clear();
    append_segment_bounds(window, 0, found);
    std::size_t j = edit.end;
    // Where the old boundary j now stands. Those from k0 on are kept from the text's end, so
    // they have moved with the edit already; only an insertion at the very start has its old
    // boundary 0 (the end of its range) before k0.
    const auto moved = [&](std::size_t k) { return k < k0 ? bound(k) + len - (b - a) : bound(k); };
    // found[0] is w0 itself: a resync there (all after it deleted) adds no boundary.
    for (std::size_t f = 0; f < found.size(); ++f) {
      const std::size_t q = w0 + found[f];
      if (q == to && to != new_size) break;  // the window's end, not a boundary of the text
      if (q < changed_end) continue;
      while (j < old_count && moved(j) < q) ++j;
      if (j < old_count && moved(j) == q) {
        const std::size_t removed = j - k0 + 1;
        const std::size_t added = f;
        // Later positions are a plain shift of the old ones when the boundary at the edit's start
        // still stands and the old boundaries resume right where its text ends; otherwise they
        // follow by bytes through what changed (see Moves).
        const bool start_stands = edit.start == 0 || (f >= 1 && w0 + found[1] == a);
        if (j != edit.end || !start_stands) {
          moves.rejoined = true;
          moves.at = a;
          moves.len = len;
          moves.first_index = k0 - 1;
          moves.window.reserve(f + 1);
          for (std::size_t k = 0; k <= f; ++k) moves.window.push_back(w0 + found[k]);
          moves.tail.reserve(j - edit.end);
          for (std::size_t k = edit.end + 1; k <= j; ++k) moves.tail.push_back(moved(k));
          moves.resync = j;
          moves.shift = static_cast<std::ptrdiff_t>(k0 - 1 + f) - static_cast<std::ptrdiff_t>(j);
        }
        // Replace the old boundaries [k0, j] with the new ones in (w0, q].
        bounds_gap_end_ += removed;
        if (bounds_gap_end_ - bounds_gap_start_ < added) {
          const std::size_t back = bounds_.size() - bounds_gap_end_;
          const std::size_t gap = added + std::max(kBufferMinGap, bounds_.size() / 4);
          std::vector<std::uint32_t> grown(bounds_gap_start_ + gap + back);
          std::copy_n(bounds_.begin(), bounds_gap_start_, grown.begin());
          std::copy_n(bounds_.begin() + static_cast<std::ptrdiff_t>(bounds_gap_end_), back,
                      grown.begin() + static_cast<std::ptrdiff_t>(bounds_gap_start_ + gap));
          bounds_ = std::move(grown);
          bounds_gap_end_ = bounds_gap_start_ + gap;
        }
        for (std::size_t k = 1; k <= f; ++k)
          bounds_[bounds_gap_start_++] = static_cast<std::uint32_t>(w0 + found[k]);
        const long delta = static_cast<long>(added) - static_cast<long>(removed) +
                           static_cast<long>(edit.end - edit.start);
        moves.inserted_len = delta < 0 ? 0 : static_cast<std::size_t>(delta);
        return moves;
      }
    }
    if (to == new_size) ks::runtime::fatal("text buffer lost its cluster boundaries");
  }
}

}  // namespace ks::merge
