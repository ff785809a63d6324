#pragma once
// A table holding one optional value. Its payload is the whole new content, not a change, so
// only the last value set in a transaction reaches the log.
#include <optional>
#include <utility>

#include "base/codec/varint.h"
#include "tallydb/frame.h"
#include "tallydb/views/table_view.h"

namespace tallydb {

template <class T>
class SingleTable final : public TableView {
 public:
  const std::optional<T>& get() const { return value_; }

  // Stores `value` and returns the previous one. The variable-width form cannot fail, so
  // neither can this; the result type leaves room for a value type whose hook could.
  std::expected<std::optional<T>, DbError> set(T value) {
    pending_.clear();
    base::codec::VarintWriter w(pending_);
    w.write_option_tag(true);
    base::codec::encode_value(w, value);
    if (!saved_) saved_.emplace(value_);
    return std::exchange(value_, std::optional<T>(std::move(value)));
  }

  std::uint64_t last_modified() const override { return last_modified_; }

  std::expected<void, DbError> apply(std::uint64_t seq, base::ByteView payload) override {
    auto v = decode_exact<std::optional<T>>(payload);
    if (!v) return std::unexpected(std::move(v.error()));
    value_ = std::move(*v);
    last_modified_ = seq;
    return {};
  }

  base::Bytes take_pending(std::uint64_t seq) override {
    saved_.reset();
    if (!pending_.empty()) last_modified_ = seq;
    return std::exchange(pending_, {});
  }

  std::expected<base::Bytes, DbError> snapshot() const override {
    return base::codec::encode_varint(value_);
  }

  bool has_pending() const override { return !pending_.empty(); }

  void reset() override {
    value_.reset();
    pending_.clear();
    saved_.reset();
    last_modified_ = 0;
  }

  void rollback() override {
    pending_.clear();
    if (saved_) value_ = std::move(*saved_);
    saved_.reset();
  }

 private:
  std::optional<T> value_;
  base::Bytes pending_;
  std::optional<std::optional<T>> saved_;  // the value before the first set since take_pending
  std::uint64_t last_modified_ = 0;
};

}  // namespace tallydb
