#pragma once
// A key-value table held whole in memory as a hash map. Tables keyed by random 16-byte ids hash
// by the id's first eight bytes: no hashing work and no hasher state per map.
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "tallydb/frame.h"
#include "tallydb/views/diff.h"
#include "tallydb/views/table_view.h"

namespace tallydb {

struct UuidHasher {
  std::size_t operator()(const base::Uuid& u) const noexcept {
    std::uint64_t h = 0;
    for (int i = 7; i >= 0; --i) h = (h << 8) | u.bytes[static_cast<std::size_t>(i)];
    return static_cast<std::size_t>(h);
  }
};

template <class K>
struct DefaultKeyHash {
  using type = std::hash<K>;
};
template <>
struct DefaultKeyHash<base::Uuid> {
  using type = UuidHasher;
};

template <class K, class V, class Hash = typename DefaultKeyHash<K>::type>
class LookupTable final : public TableView {
 public:
  using Map = std::unordered_map<K, V, Hash>;
  using Diff = LookupDiff<K, V>;

  const Map& get() const { return map_; }
  const V* get(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  // Every stored value, in the map's own order.
  std::vector<std::reference_wrapper<const V>> values() const {
    std::vector<std::reference_wrapper<const V>> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(std::cref(v));
    return out;
  }
  // In the map's own order.
  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(k);
    return out;
  }

  // Stores the entry and returns the value it replaced.
  std::expected<std::optional<V>, DbError> insert(K key, V value) {
    write_frame(pending_, [&](base::codec::VarintWriter& w) { encode_diff<0>(w, key, value); });
    auto it = map_.find(key);
    std::optional<V> old;
    if (it != map_.end()) {
      old = std::exchange(it->second, std::move(value));
      undo_.push_back(Undo{key, old});
    } else {
      undo_.push_back(Undo{key, std::nullopt});
      map_.emplace(std::move(key), std::move(value));
    }
    return old;
  }

  // Removes the entry and returns its value; an absent key records no change.
  std::expected<std::optional<V>, DbError> remove(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::optional<V>{};
    write_frame(pending_, [&](base::codec::VarintWriter& w) { encode_diff<1>(w, key); });
    std::optional<V> old(std::move(it->second));
    map_.erase(it);
    undo_.push_back(Undo{key, old});
    return old;
  }

  // Records a clear also when the map is already empty.
  std::expected<void, DbError> clear() {
    write_frame(pending_, [&](base::codec::VarintWriter& w) { encode_diff<2>(w); });
    saved_maps_.push_back(std::exchange(map_, {}));
    undo_.push_back(Undo{std::nullopt, std::nullopt});
    return {};
  }

  // Whether an event payload of such a table inserts or removes `key`; false for a payload that
  // does not read as one.
  static bool writes_key(ByteView payload, const K& key) {
    FrameCursor frames(payload);
    for (;;) {
      auto frame = frames.next_frame();
      if (!frame || !*frame) return false;
      base::codec::VarintReader r(**frame);
      auto index = r.read_varint_u32();
      if (!index || *index > 1) continue;
      auto k = base::codec::decode_value<K>(r);
      if (k && *k == key) return true;
    }
  }

  // The keys that records read back from the log (apply) inserted or removed since
  // forget_replayed(), in the order met and with repeats; this process's own writes are not
  // among them. `all` when any key may have changed: a fresh or reset table, a clear, or more
  // keys than are worth listing. It lets a check of what was read back look at those values
  // alone, the rest being what it found sound before.
  struct Replayed {
    std::vector<K> keys;
    bool all = true;
  };
  static constexpr std::size_t kMaxReplayedKeys = std::size_t{1} << 16;
  const Replayed& replayed() const { return replayed_; }
  void forget_replayed() override { replayed_ = Replayed{{}, false}; }

  std::uint64_t last_modified() const override { return last_modified_; }

  std::expected<void, DbError> apply(std::uint64_t seq, base::ByteView payload) override {
    FrameCursor frames(payload);
    for (;;) {
      auto frame = frames.next_frame();
      if (!frame) return std::unexpected(std::move(frame.error()));
      if (!*frame) break;
      auto applied = deferred_ ? apply_kept(**frame) : apply_decoded(**frame);
      if (!applied) return applied;
    }
    last_modified_ = seq;
    return {};
  }

  std::expected<void, DbError> settle() override {
    map_.reserve(map_.size() + kept_.size());
    for (auto it = kept_.begin(); it != kept_.end(); it = kept_.erase(it)) {
      auto value = decode_exact<V>(it->second.bytes);
      if (!value) {
        DbError e = std::move(value.error());
        e.offset = it->second.offset;
        return std::unexpected(std::move(e));
      }
      map_.insert_or_assign(it->first, std::move(*value));
    }
    return {};
  }

  base::Bytes take_pending(std::uint64_t seq) override {
    undo_.clear();
    saved_maps_.clear();
    if (!pending_.empty()) last_modified_ = seq;
    return std::exchange(pending_, {});
  }

  std::expected<base::Bytes, DbError> snapshot() const override {
    base::Bytes out;
    for (const auto& [k, v] : map_)
      write_frame(out, [&](base::codec::VarintWriter& w) { encode_diff<0>(w, k, v); });
    return out;
  }

  std::expected<void, DbError> snapshot_in_pieces(std::size_t piece_bytes,
                                                  const PieceSink& sink) const override {
    base::Bytes out;
    for (const auto& [k, v] : map_) {
      write_frame(out, [&](base::codec::VarintWriter& w) { encode_diff<0>(w, k, v); });
      if (out.size() < piece_bytes) continue;
      if (auto r = sink(out); !r) return r;
      out.clear();
    }
    if (out.empty() && !map_.empty()) return {};
    return sink(out);
  }

  bool has_pending() const override { return !pending_.empty(); }

  void reset() override {
    replayed_ = Replayed{};
    map_ = {};
    kept_ = {};
    pending_.clear();
    undo_.clear();
    saved_maps_.clear();
    last_modified_ = 0;
  }

  void rollback() override {
    pending_.clear();
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
      if (!it->key) {
        map_ = std::move(saved_maps_.back());
        saved_maps_.pop_back();
      } else if (it->old) {
        map_.insert_or_assign(*it->key, std::move(*it->old));
      } else {
        map_.erase(*it->key);
      }
    }
    undo_.clear();
    saved_maps_.clear();
  }

 private:
  std::expected<void, DbError> apply_decoded(ByteView body) {
    auto diff = decode_exact<Diff>(body);
    if (!diff) return std::unexpected(std::move(diff.error()));
    if (auto* ins = std::get_if<LookupInsert<K, V>>(&*diff)) {
      note_replayed(ins->key);
      map_.insert_or_assign(std::move(ins->key), std::move(ins->value));
    } else if (auto* rm = std::get_if<LookupRemove<K>>(&*diff)) {
      note_replayed(rm->key);
      map_.erase(rm->key);
    } else {
      note_replayed_all();
      map_.clear();
    }
    return {};
  }

  void note_replayed(const K& key) {
    if (replayed_.all) return;
    if (replayed_.keys.size() >= kMaxReplayedKeys) return note_replayed_all();
    replayed_.keys.push_back(key);
  }
  void note_replayed_all() { replayed_ = Replayed{}; }

  // The change read as apply_decoded reads it, in the same order and with the same errors, but
  // an inserted value is kept as its bytes until settle().
  std::expected<void, DbError> apply_kept(ByteView body) {
    base::codec::VarintReader r(body);
    auto index = r.read_varint_u32();
    if (!index) return std::unexpected(DbError::decode(std::move(index.error())));
    constexpr std::size_t kKinds = std::variant_size_v<Diff>;
    if (*index >= kKinds)
      return std::unexpected(DbError::decode(base::codec::VarintDecodeError::other(
          base::codec::invalid_variant_index_message(*index, kKinds))));
    if (*index == 2) {
      if (!r.at_end()) return std::unexpected(DbError{db_error::TrailingBytes{r.remaining()}});
      note_replayed_all();
      map_.clear();
      kept_.clear();
      return {};
    }
    auto key = base::codec::decode_value<K>(r);
    if (!key) return std::unexpected(DbError::decode(std::move(key.error())));
    note_replayed(*key);
    if (*index == 1) {
      if (!r.at_end()) return std::unexpected(DbError{db_error::TrailingBytes{r.remaining()}});
      map_.erase(*key);
      kept_.erase(*key);
      return {};
    }
    const ByteView value = r.rest();
    if (!map_.empty()) map_.erase(*key);
    // A value that replaces one kept before takes over its storage.
    Kept& kept = kept_[std::move(*key)];
    kept.bytes.assign(value.begin(), value.end());
    kept.offset = record_offset_;
    return {};
  }

  // A value an open's replay has not decoded yet, and the record it came from.
  struct Kept {
    Bytes bytes;
    std::uint64_t offset = 0;
  };

  // How to undo one write: put back the key's earlier value (or its absence); without a key,
  // put back the map that a clear set aside.
  struct Undo {
    std::optional<K> key;
    std::optional<V> old;
  };

  Map map_;
  std::unordered_map<K, Kept, Hash> kept_;
  base::Bytes pending_;
  std::vector<Undo> undo_;
  std::vector<Map> saved_maps_;
  std::uint64_t last_modified_ = 0;
  Replayed replayed_;
};

}  // namespace tallydb
