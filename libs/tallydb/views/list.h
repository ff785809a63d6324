/*
 * Keeps a list in memory and, beside it, the encoded frames of pushes not yet taken. A push
 * changes both at once; take_pending hands the frames out and gives up the means to undo them,
 * while rollback drops them and cuts the list back. Replay goes through apply, which changes the
 * list without adding pending bytes. Snapshots write the list as push frames, so applying one to
 * an empty table rebuilds it.
 */
#pragma once
// An ordered list table. The system only appends; inserts, removals and clears written by other
// writers are applied on replay.
#include <utility>
#include <vector>

#include "tallydb/frame.h"
#include "tallydb/views/diff.h"
#include "tallydb/views/table_view.h"

namespace tallydb {

template <class T>
class ListTable final : public TableView {
 public:
  using Diff = ListDiff<T>;

  const std::vector<T>& get() const { return items_; }

  std::expected<void, DbError> push(T value) {
    // Encoded before the move below empties `value`; 0 is the place of ListPush in ListDiff.
    write_frame(pending_, [&](base::codec::VarintWriter& w) { encode_diff<0>(w, value); });
    if (!saved_len_) saved_len_ = items_.size();
    items_.push_back(std::move(value));
    return {};
  }

  std::uint64_t last_modified() const override { return last_modified_; }

  // Stops at the first bad frame: the frames before it stay applied, and last_modified_ keeps its
  // old value.
  std::expected<void, DbError> apply(std::uint64_t seq, base::ByteView payload) override {
    FrameCursor frames(payload);
    for (;;) {
      auto frame = frames.next_frame();
      if (!frame) return std::unexpected(std::move(frame.error()));
      if (!*frame) break;
      auto diff = decode_exact<Diff>(**frame);
      if (!diff) return std::unexpected(std::move(diff.error()));
      // Read afresh for each frame, since earlier ones in the payload may have changed it. With 3
      // items, an insert at 3 appends but a removal at 3 is an error.
      const std::uint64_t len = items_.size();
      if (auto* p = std::get_if<ListPush<T>>(&*diff)) {
        items_.push_back(std::move(p->value));
      } else if (auto* ins = std::get_if<ListInsert<T>>(&*diff)) {
        if (ins->index > len)
          return std::unexpected(DbError{db_error::IndexOutOfBounds{ins->index, len}});
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(ins->index),
                      std::move(ins->value));
      } else if (auto* rm = std::get_if<ListRemove>(&*diff)) {
        if (rm->index >= len)
          return std::unexpected(DbError{db_error::IndexOutOfBounds{rm->index, len}});
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(rm->index));
      } else {
        items_.clear();
      }
    }
    last_modified_ = seq;
    return {};
  }

  base::Bytes take_pending(std::uint64_t seq) override {
    saved_len_.reset();
    if (!pending_.empty()) last_modified_ = seq;
    return std::exchange(pending_, {});
  }

  std::expected<base::Bytes, DbError> snapshot() const override {
    base::Bytes out;
    for (const auto& v : items_)
      write_frame(out, [&](base::codec::VarintWriter& w) { encode_diff<0>(w, v); });
    return out;
  }

  std::expected<void, DbError> snapshot_in_pieces(std::size_t piece_bytes,
                                                  const PieceSink& sink) const override {
    base::Bytes out;
    for (const auto& v : items_) {
      write_frame(out, [&](base::codec::VarintWriter& w) { encode_diff<0>(w, v); });
      // A piece ends on a whole frame, so it can exceed piece_bytes: 40-byte frames with a limit
      // of 100 give pieces of 120.
      if (out.size() < piece_bytes) continue;
      if (auto r = sink(out); !r) return r;
      out.clear();
    }
    // The last piece has already gone out; only an empty list sends an empty one.
    if (out.empty() && !items_.empty()) return {};
    return sink(out);
  }

  bool has_pending() const override { return !pending_.empty(); }

  void reset() override {
    items_.clear();
    pending_.clear();
    saved_len_.reset();
    last_modified_ = 0;
  }

  void rollback() override {
    pending_.clear();
    if (saved_len_) items_.resize(*saved_len_);
    saved_len_.reset();
  }

 private:
  std::vector<T> items_;
  base::Bytes pending_;
  std::optional<std::size_t> saved_len_;  // the length before the first push since take_pending
  std::uint64_t last_modified_ = 0;
};

}  // namespace tallydb
