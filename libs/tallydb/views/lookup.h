#pragma once
// A key-value table. What the log's records and this process's changes wrote is held in a hash
// map; what the tables cache held stays in the mapped file as rows (tallydb/cached_rows.h), each
// value decoded when it is first read and kept from then on, so that an open does not decode
// what a command never reads. Tables keyed by random 16-byte ids hash by the id's first eight
// bytes: no hashing work and no hasher state per map.
//
// A key is in the map or among the rows, never both: a write to a key the rows hold goes to its
// row. A const table may be read from several threads at once; decoding a row is the one change
// a read makes, and it is made under the table's lock.
//
// A table may index its values by terms: short byte strings that Terms::of draws from a value
// under a kind (the folder a file lies in, say), so that the keys whose values hold a term are
// found without reading every value (with_term). The cache keeps the terms of its rows beside
// them (cached_rows.h); what the log's later records and this process wrote is indexed in memory
// once the first question is asked, and kept up to date by every write from then on.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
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

// The terms of a table that has none.
struct NoTerms {
  static constexpr bool kIndexed = false;
  template <class V, class Emit>
  static void of(const V&, Emit&&) {}
};

// A table's terms are a type like NoTerms with kIndexed true, whose `of(value, emit)` calls
// emit(kind, bytes) (a std::uint8_t and a ByteView) for each term of the value; the same value
// always gives the same terms. Kinds and bytes are kept in cache files, so a change of what a kind
// means needs a new cache version.

template <class K, class V, class Hash = typename DefaultKeyHash<K>::type, class Terms = NoTerms>
class LookupTable final : public TableView {
 public:
  using Map = std::unordered_map<K, V, Hash>;
  using Diff = LookupDiff<K, V>;

  // One entry as iteration hands it out: `for (const auto& [key, value] : table.get())`.
  struct Entry {
    K first;
    const V& second;
  };

  // Every entry: the map's, then the rows' still held, each row decoded as it is reached.
  class Entries {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Entry;
      using difference_type = std::ptrdiff_t;
      using pointer = const Entry*;
      using reference = const Entry&;

      iterator() = default;
      iterator(const iterator& o) : t_(o.t_), it_(o.it_), row_(o.row_) {}
      iterator& operator=(const iterator& o) {
        t_ = o.t_;
        it_ = o.it_;
        row_ = o.row_;
        cur_.reset();
        return *this;
      }

      const Entry& operator*() const {
        if (!cur_) {
          if (it_ != t_->map_.end()) {
            cur_.emplace(Entry{it_->first, it_->second});
          } else {
            cur_.emplace(Entry{t_->row_key(row_), *t_->row_value(row_)});
          }
        }
        return *cur_;
      }
      const Entry* operator->() const { return &**this; }
      iterator& operator++() {
        cur_.reset();
        if (it_ != t_->map_.end()) {
          if (++it_ == t_->map_.end()) row_ = t_->next_live_row(0);
        } else {
          row_ = t_->next_live_row(row_ + 1);
        }
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++*this;
        return old;
      }
      bool operator==(const iterator& o) const { return it_ == o.it_ && row_ == o.row_; }

     private:
      friend class Entries;
      iterator(const LookupTable* t, typename Map::const_iterator it, std::size_t row)
          : t_(t), it_(it), row_(row) {}

      const LookupTable* t_ = nullptr;
      typename Map::const_iterator it_{};
      std::size_t row_ = 0;
      mutable std::optional<Entry> cur_;
    };

    explicit Entries(const LookupTable* t) : t_(t) {}
    std::size_t size() const { return t_->size(); }
    bool empty() const { return size() == 0; }
    iterator begin() const {
      auto it = t_->map_.begin();
      return iterator(t_, it, it == t_->map_.end() ? t_->next_live_row(0) : 0);
    }
    iterator end() const { return iterator(t_, t_->map_.end(), t_->row_count()); }
    bool contains(const K& key) const { return t_->get(key) != nullptr; }
    std::size_t count(const K& key) const { return contains(key) ? 1 : 0; }
    // As a map's at(): std::out_of_range when the key is not stored.
    const V& at(const K& key) const {
      const V* v = t_->get(key);
      if (v == nullptr) throw std::out_of_range("the key is not stored");
      return *v;
    }

    // The same keys with equal values, whatever the order.
    friend bool operator==(const Entries& a, const Entries& b) {
      if (a.size() != b.size()) return false;
      for (const auto& [k, v] : a) {
        const V* other = b.t_->get(k);
        if (other == nullptr || !(*other == v)) return false;
      }
      return true;
    }

   private:
    const LookupTable* t_;
  };

  Entries get() const { return Entries(this); }
  const V* get(const K& key) const {
    if (!map_.empty()) {
      auto it = map_.find(key);
      if (it != map_.end()) return &it->second;
    }
    if (auto row = find_row(key)) return row_value(*row);
    return nullptr;
  }
  // Whether the value stored under `key` encodes exactly as `encoded` (this table's encoding of
  // its values). A row of the cache not read yet is compared as its bytes lie, checked but not
  // decoded, so asking this of every row keeps no value in memory.
  bool holds_encoding(const K& key, ByteView encoded) const {
    thread_local base::Bytes scratch;
    std::optional<ByteView> held;
    if (auto it = map_.empty() ? map_.end() : map_.find(key); it != map_.end()) {
      scratch.clear();
      base::codec::VarintWriter w(scratch);
      base::codec::encode_value(w, it->second);
      held = ByteView(scratch);
    } else if (auto row = find_row(key)) {
      held = row_bytes(*row, scratch);
    }
    return held && held->size() == encoded.size() &&
           (encoded.empty() || std::memcmp(held->data(), encoded.data(), encoded.size()) == 0);
  }
  std::size_t size() const { return map_.size() + (rows_ ? rows_->live() : 0); }

  // Every key whose value holds the term (`kind`, `term`), once: the cache's rows first, in
  // their order, then the others. Reads (and decodes) only the values that may hold it.
  std::vector<K> with_term(std::uint8_t kind, ByteView term) const requires(Terms::kIndexed) {
    std::vector<K> out;
    const std::uint64_t h = row_term_hash(kind, term);
    if (rows_) {
      rows_->src().each_row_with_term(h, [&](std::size_t row) {
        if (rows_->written(row)) return;  // the memory's, below
        const V* v = row_value(row);
        if (v != nullptr && holds_term(*v, kind, term)) out.push_back(row_key(row));
      });
    }
    ensure_mem_terms();
    if (auto it = mem_terms_.keys.find(h); it != mem_terms_.keys.end()) {
      it->second.each([&](const K& k) {
        const V* v = get(k);
        if (v != nullptr && holds_term(*v, kind, term)) out.push_back(k);
      });
    }
    return out;
  }
  // Whether the value holds the term (`kind`, `term`).
  static bool holds_term(const V& v, std::uint8_t kind, ByteView term) {
    bool found = false;
    Terms::of(v, [&](std::uint8_t k, ByteView t) {
      if (k == kind && t.size() == term.size() &&
          (t.empty() || std::memcmp(t.data(), term.data(), t.size()) == 0))
        found = true;
    });
    return found;
  }

  // Every stored value: the map's order, then the rows'.
  std::vector<std::reference_wrapper<const V>> values() const {
    std::vector<std::reference_wrapper<const V>> out;
    out.reserve(size());
    for (const auto& [k, v] : get()) out.push_back(std::cref(v));
    return out;
  }
  // The map's order, then the rows'; no value is decoded for it.
  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(size());
    for (const auto& [k, v] : map_) out.push_back(k);
    for (std::size_t row = 0; row < row_count(); ++row)
      if (rows_->slot(row).load(std::memory_order_acquire) != gone()) out.push_back(row_key(row));
    return out;
  }

  // Stores the entry and returns the value it replaced.
  std::expected<std::optional<V>, DbError> insert(K key, V value) {
    std::optional<V> old;
    store(std::move(key), std::move(value), &old);
    return old;
  }
  // Stores the entry as insert does, for a caller that has no use for the value it replaces: a
  // cache row not read yet is not decoded for it.
  std::expected<void, DbError> put(K key, V value) {
    store(std::move(key), std::move(value), nullptr);
    return {};
  }

  // Removes the entry and returns its value; an absent key records no change.
  std::expected<std::optional<V>, DbError> remove(const K& key) {
    std::optional<V> old;
    discard(key, &old);
    return old;
  }
  // Removes the entry as remove does, without handing its value out (a cache row not read yet
  // is only checked, not decoded); whether it was stored.
  std::expected<bool, DbError> erase(const K& key) { return discard(key, nullptr); }

  // Records a clear also when the table is already empty.
  std::expected<void, DbError> clear() {
    write_frame(pending_.next(), [&](base::codec::VarintWriter& w) { encode_diff<2>(w); });
    // The rows are read no more unless an abort puts them back: what was read of the mapped
    // file goes back to the page cache, from which such a read would map it again. A table
    // cleared to be written afresh (a sync's merge) would otherwise hold every page of it that
    // was read, beside the values written in its place.
    if (rows_) rows_->src().release_pages();
    if (saved_.empty()) {
      saved_.push_back(
          Saved{std::exchange(map_, {}), std::exchange(rows_, std::nullopt), undo_.size()});
    } else {
      // An abort puts back what the first clear set aside, whatever came after it.
      map_ = {};
      rows_.reset();
    }
    reset_terms();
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

  // The keys this process's pending transaction inserted or removed, each once, in the order of
  // their first writes; nothing when it cleared the table (any key may have changed).
  std::optional<std::vector<K>> pending_keys() const {
    if (!saved_.empty()) return std::nullopt;
    std::vector<K> out;
    out.reserve(undo_.size());
    for (const auto& u : undo_) out.push_back(u.key);
    return out;
  }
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
      place(it->first, std::move(*value));
    }
    return {};
  }

  base::Bytes take_pending(std::uint64_t seq) override {
    undo_.clear();
    saved_.clear();
    undo_index_ = {};
    if (!pending_.empty()) last_modified_ = seq;
    return std::exchange(pending_, {}).whole();
  }

  std::vector<base::Bytes> take_pending_pieces(std::uint64_t seq) override {
    undo_.clear();
    saved_.clear();
    undo_index_ = {};
    if (!pending_.empty()) last_modified_ = seq;
    return std::exchange(pending_, {}).take();
  }

  std::expected<base::Bytes, DbError> snapshot() const override {
    base::Bytes out;
    auto written = write_entry_frames(out, [] { return std::expected<void, DbError>{}; });
    if (!written) return std::unexpected(std::move(written.error()));
    return out;
  }

  std::expected<void, DbError> snapshot_in_pieces(std::size_t piece_bytes,
                                                  const PieceSink& sink) const override {
    base::Bytes out;
    auto written = write_entry_frames(out, [&]() -> std::expected<void, DbError> {
      if (out.size() < piece_bytes) return {};
      auto r = sink(out);
      out.clear();
      return r;
    });
    if (!written) return std::unexpected(std::move(written.error()));
    if (out.empty() && *written) return {};
    return sink(out);
  }

  bool cached_as_rows() const override { return true; }

  std::expected<void, DbError> for_each_row(const RowSink& sink) const override {
    base::Bytes key, value;
    std::vector<std::uint64_t> terms;
    const auto terms_of = [&](const V& v) {
      terms.clear();
      Terms::of(v, [&](std::uint8_t kind, ByteView t) { terms.push_back(row_term_hash(kind, t)); });
    };
    const auto map_entry = [&](const K& k, const V& v) {
      key.clear();
      value.clear();
      base::codec::VarintWriter kw(key), vw(value);
      base::codec::encode_value(kw, k);
      base::codec::encode_value(vw, v);
      terms_of(v);
      return sink(key, value, terms);
    };
    // A row not written since the cache was read has the terms the cache holds for it: they are
    // taken from there instead of decoding the value to find them again, its first term first.
    std::vector<std::uint32_t> first;  // row -> its first term in `cached`, row + 1 -> past its last
    std::vector<std::uint64_t> cached;
    if (Terms::kIndexed && rows_) {
      first.assign(row_count() + 1, 0);
      rows_->src().each_term([&](std::size_t row, std::uint64_t, bool) { ++first[row + 1]; });
      for (std::size_t row = 0; row < row_count(); ++row) first[row + 1] += first[row];
      cached.resize(first.back());
      std::vector<std::uint32_t> at(first.begin(), first.end() - 1);
      rows_->src().each_term([&](std::size_t row, std::uint64_t h, bool lead) {
        const std::uint32_t i = at[row]++;
        cached[i] = h;
        if (lead && i != first[row]) std::swap(cached[i], cached[first[row]]);
      });
    }
    const auto row_entry = [&](std::size_t row) -> std::expected<void, DbError> {
      auto held = row_bytes(row, value);
      if (!held) return {};
      if (!Terms::kIndexed) {
        terms.clear();
      } else if (rows_->written(row)) {
        terms_of(*rows_->slot(row).load(std::memory_order_acquire));
      } else {
        terms.assign(cached.begin() + first[row], cached.begin() + first[row + 1]);
      }
      return sink(rows_->src().key(row), *held, terms);
    };
    if constexpr (Terms::kIndexed) {
      // In the order of each value's first term, so that the values a term finds together (the
      // files of one folder) lie together in the file, and a question reads a few pages of it
      // instead of a page for every value.
      struct At {
        std::uint64_t term;
        const std::pair<const K, V>* entry;  // or a row, when null
        std::size_t row;
      };
      std::vector<At> order;
      order.reserve(map_.size() + row_count());
      for (const auto& e : map_) {
        terms_of(e.second);
        order.push_back(At{terms.empty() ? 0 : terms.front(), &e, 0});
      }
      for (std::size_t row = 0; row < row_count(); ++row) {
        std::uint64_t term = 0;
        if (rows_->written(row)) {
          V* p = rows_->slot(row).load(std::memory_order_acquire);
          if (!owned(p)) continue;
          terms_of(*p);
          if (!terms.empty()) term = terms.front();
        } else if (first[row] != first[row + 1]) {
          term = cached[first[row]];
        }
        order.push_back(At{term, nullptr, row});
      }
      std::stable_sort(order.begin(), order.end(),
                       [](const At& a, const At& b) { return a.term < b.term; });
      for (const At& at : order) {
        auto r = at.entry ? map_entry(at.entry->first, at.entry->second) : row_entry(at.row);
        if (!r) return r;
      }
      return {};
    }
    for (const auto& [k, v] : map_)
      if (auto r = map_entry(k, v); !r) return r;
    for (std::size_t row = 0; row < row_count(); ++row)
      if (auto r = row_entry(row); !r) return r;
    return {};
  }

  bool has_terms() const override { return Terms::kIndexed; }

  void adopt_rows(CachedRows rows, std::uint64_t last_modified) override {
    last_modified_ = last_modified;
    if (rows.size() != 0) rows_.emplace(std::move(rows));
  }

  bool has_pending() const override { return !pending_.empty(); }

  void reset() override {
    reset_terms();
    replayed_ = Replayed{};
    map_ = {};
    rows_.reset();
    kept_ = {};
    pending_.clear();
    undo_.clear();
    saved_.clear();
    undo_index_ = {};
    last_modified_ = 0;
  }

  void rollback() override {
    pending_.clear();
    // Newest first; a clear goes back where it stood among the writes.
    for (std::size_t i = undo_.size();; --i) {
      while (!saved_.empty() && saved_.back().at == i) {
        map_ = std::move(saved_.back().map);
        rows_ = std::move(saved_.back().rows);
        saved_.pop_back();
      }
      if (i == 0) break;
      Undo& u = undo_[i - 1];
      switch (u.was) {
        case Was::Absent:
          erase_key(u.key);
          break;
        case Was::Held:
          place(u.key, u.old_value());
          break;
        case Was::Cached:
          restore_row(u.key);
          break;
      }
    }
    undo_.clear();
    saved_.clear();
    undo_index_ = {};
    // Rare, and a clear undone brings back content the memory no longer indexes: indexed afresh
    // at the next question.
    reset_terms();
  }

 private:
  // The cache's rows, and what became of each since: not decoded yet (null), its value (decoded,
  // or written since), or gone (removed, or found absent when read back from the log).
  //
  // Once no row is left to decode, the values' bytes are read no more, and the pages of the
  // mapping that hold them are given back (MappedCache::release_pages): a whole-tree pass (the
  // status's sums at open, a sync's merge) reads every value of the large tables, and their bytes
  // then counted as this process's memory beside the values decoded from them, about as large
  // again, for as long as it ran. A row put back to its cached value (an abort) is read from the
  // page cache again, the same bytes.
  class Rows {
   public:
    explicit Rows(CachedRows src)
        : src_(std::move(src)),
          slots_(new std::atomic<V*>[src_.size()]()),
          live_(src_.size()),
          unread_(src_.size()),
          mutex_(std::make_unique<std::mutex>()) {}
    Rows(const Rows& o)
        : src_(o.src_),
          slots_(new std::atomic<V*>[o.src_.size()]()),
          live_(o.live()),
          unread_(o.unread_.load()),
          mutex_(std::make_unique<std::mutex>()),
          written_(o.written_) {
      for (std::size_t i = 0; i < src_.size(); ++i) {
        V* p = o.slots_[i].load(std::memory_order_acquire);
        slots_[i].store(owned(p) ? new V(*p) : p, std::memory_order_relaxed);
      }
    }
    Rows(Rows&& o) noexcept
        : src_(std::move(o.src_)),
          slots_(std::move(o.slots_)),
          live_(o.live()),
          unread_(o.unread_.load()),
          mutex_(std::move(o.mutex_)),
          written_(std::move(o.written_)) {}
    Rows& operator=(const Rows& o) {
      if (this != &o) *this = Rows(o);
      return *this;
    }
    Rows& operator=(Rows&& o) noexcept {
      if (this != &o) {
        free_values();
        src_ = std::move(o.src_);
        slots_ = std::move(o.slots_);
        live_.store(o.live(), std::memory_order_relaxed);
        unread_.store(o.unread_.load(), std::memory_order_relaxed);
        mutex_ = std::move(o.mutex_);
        written_ = std::move(o.written_);
      }
      return *this;
    }
    ~Rows() { free_values(); }

    const CachedRows& src() const { return src_; }
    std::atomic<V*>& slot(std::size_t row) const { return slots_[row]; }
    std::size_t live() const { return live_.load(std::memory_order_relaxed); }
    void add_live(std::ptrdiff_t d) const { live_.fetch_add(static_cast<std::size_t>(d)); }
    // A row's slot leaves null (decoded, written or gone) / comes back to it.
    void read_one() const {
      if (unread_.fetch_sub(1, std::memory_order_acq_rel) == 1) src_.release_values();
    }
    void unread_one() const { unread_.fetch_add(1, std::memory_order_relaxed); }
    std::mutex& mutex() const { return *mutex_; }
    // Whether the row's value was written since the cache was read (by a replayed record or
    // this process), so that the cache's terms may no longer be its terms.
    bool written(std::size_t row) const { return !written_.empty() && written_[row] != 0; }
    void mark_written(std::size_t row) {
      if (written_.empty()) written_.assign(src_.size(), 0);
      written_[row] = 1;
    }
    void unmark_written(std::size_t row) {
      if (!written_.empty()) written_[row] = 0;
    }

   private:
    void free_values() {
      if (!slots_) return;
      for (std::size_t i = 0; i < src_.size(); ++i) {
        V* p = slots_[i].load(std::memory_order_relaxed);
        if (owned(p)) delete p;
      }
      slots_.reset();
    }

    CachedRows src_;
    std::unique_ptr<std::atomic<V*>[]> slots_;
    mutable std::atomic<std::size_t> live_;
    mutable std::atomic<std::size_t> unread_;
    std::unique_ptr<std::mutex> mutex_;
    std::vector<std::uint8_t> written_;  // empty while none is
  };

  // The terms of the map's values and of the rows written since the cache was read: term hash
  // -> the keys whose value holds a term of that hash. Built at the first question (under the
  // mutex: a const table may be asked from several threads), kept exact by every write after.
  //
  // Most terms are one value's (a file's name): the one key is held in place, not in a set of
  // its own (a set of one costs its buckets and a node: a few hundred bytes a file). A second
  // key makes the set, which holds them all from then on, so that they come out in the order
  // a set of them always gave.
  class TermKeys {
   public:
    TermKeys() = default;
    TermKeys(TermKeys&&) noexcept = default;
    TermKeys& operator=(TermKeys&&) noexcept = default;
    TermKeys(const TermKeys& o)
        : one_(o.one_),
          many_(o.many_ ? std::make_unique<std::unordered_set<K, Hash>>(*o.many_) : nullptr) {}
    TermKeys& operator=(const TermKeys& o) {
      if (this != &o) *this = TermKeys(o);
      return *this;
    }

    void insert(const K& key) {
      if (many_) {
        many_->insert(key);
      } else if (!one_) {
        one_.emplace(key);
      } else if (!(*one_ == key)) {
        many_ = std::make_unique<std::unordered_set<K, Hash>>();
        many_->insert(*one_);
        many_->insert(key);
        one_.reset();
      }
    }
    void erase(const K& key) {
      if (many_) {
        many_->erase(key);
      } else if (one_ && *one_ == key) {
        one_.reset();
      }
    }
    bool empty() const { return many_ ? many_->empty() : !one_; }
    template <class Fn>
    void each(Fn&& fn) const {
      if (many_) {
        for (const K& k : *many_) fn(k);
      } else if (one_) {
        fn(*one_);
      }
    }

   private:
    std::optional<K> one_;
    std::unique_ptr<std::unordered_set<K, Hash>> many_;
  };
  struct MemTerms {
    std::unordered_map<std::uint64_t, TermKeys> keys;
    std::atomic<bool> ready{false};
    std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();

    MemTerms() = default;
    MemTerms(const MemTerms& o) : keys(o.keys), ready(o.ready.load()) {}
    MemTerms(MemTerms&& o) noexcept
        : keys(std::move(o.keys)), ready(o.ready.load()), mutex(std::move(o.mutex)) {
      o.ready = false;
    }
    MemTerms& operator=(const MemTerms& o) {
      if (this != &o) {
        keys = o.keys;
        ready = o.ready.load();
      }
      return *this;
    }
    MemTerms& operator=(MemTerms&& o) noexcept {
      if (this != &o) {
        keys = std::move(o.keys);
        ready = o.ready.load();
        std::swap(mutex, o.mutex);
        o.ready = false;
      }
      return *this;
    }
  };

  void ensure_mem_terms() const {
    if (!Terms::kIndexed || mem_terms_.ready.load(std::memory_order_acquire)) return;
    if (!mem_terms_.mutex) mem_terms_.mutex = std::make_unique<std::mutex>();
    std::lock_guard lock(*mem_terms_.mutex);
    if (mem_terms_.ready.load(std::memory_order_relaxed)) return;
    for (const auto& [k, v] : map_) add_terms(k, v);
    for (std::size_t row = 0; row < row_count(); ++row) {
      if (!rows_->written(row)) continue;
      V* p = rows_->slot(row).load(std::memory_order_acquire);
      if (owned(p)) add_terms(row_key(row), *p);
    }
    mem_terms_.ready.store(true, std::memory_order_release);
  }
  void add_terms(const K& key, const V& v) const {
    Terms::of(v, [&](std::uint8_t kind, ByteView t) {
      mem_terms_.keys[row_term_hash(kind, t)].insert(key);
    });
  }
  // Before the map's value of `key` (or a written row's) changes or goes: its terms leave the
  // memory's index.
  void forget_terms(const K& key, const V& old) {
    if (!Terms::kIndexed || !mem_terms_.ready.load(std::memory_order_relaxed)) return;
    Terms::of(old, [&](std::uint8_t kind, ByteView t) {
      auto it = mem_terms_.keys.find(row_term_hash(kind, t));
      if (it == mem_terms_.keys.end()) return;
      it->second.erase(key);
      if (it->second.empty()) mem_terms_.keys.erase(it);
    });
  }
  // After it changed or came.
  void note_terms(const K& key, const V& now) {
    if (!Terms::kIndexed || !mem_terms_.ready.load(std::memory_order_relaxed)) return;
    add_terms(key, now);
  }
  void reset_terms() {
    mem_terms_.keys.clear();
    mem_terms_.ready.store(false, std::memory_order_release);
  }
  // A row's value leaves the memory's index (a row never written is not in it).
  void forget_row_terms(std::size_t row) {
    if (!Terms::kIndexed || !mem_terms_.ready.load(std::memory_order_relaxed) ||
        !rows_->written(row))
      return;
    V* p = rows_->slot(row).load(std::memory_order_relaxed);
    if (owned(p)) forget_terms(row_key(row), *p);
  }

  static V* gone() {
    static char mark;
    return reinterpret_cast<V*>(&mark);
  }
  static bool owned(V* p) { return p != nullptr && p != gone(); }

  std::size_t row_count() const { return rows_ ? rows_->src().size() : 0; }

  std::optional<std::size_t> find_row(const K& key) const {
    if (!rows_) return std::nullopt;
    thread_local base::Bytes encoded;
    encoded.clear();
    base::codec::VarintWriter w(encoded);
    base::codec::encode_value(w, key);
    return rows_->src().find(encoded);
  }

  K row_key(std::size_t row) const {
    auto key = decode_exact<K>(rows_->src().key(row));
    if (!key) cached_row_unreadable("a key of table " + std::to_string(rows_->src().table_id()) +
                                    " does not decode: " + key.error().describe());
    return std::move(*key);
  }

  // The row's value, decoded on first read; null when the row is gone.
  V* row_value(std::size_t row) const {
    V* p = rows_->slot(row).load(std::memory_order_acquire);
    if (p == nullptr) p = decode_row(row);
    return p == gone() ? nullptr : p;
  }

  V* decode_row(std::size_t row) const {
    std::lock_guard lock(rows_->mutex());
    std::atomic<V*>& slot = rows_->slot(row);
    if (V* p = slot.load(std::memory_order_acquire)) return p;
    const CachedRows& src = rows_->src();
    std::optional<V> value;
    if (auto bytes = src.value(row)) {
      if (auto decoded = decode_exact<V>(*bytes)) value.emplace(std::move(*decoded));
    }
    if (!value) {
      src.file().report_damage("a record of table " + std::to_string(src.table_id()) +
                               " fails its check sum");
      auto logged = value_from_log(row);
      if (!logged) cached_row_unreadable(logged.error());
      if (!*logged) {
        slot.store(gone(), std::memory_order_release);
        rows_->add_live(-1);
        rows_->read_one();
        return gone();
      }
      value.emplace(std::move(**logged));
    }
    V* p = new V(std::move(*value));
    slot.store(p, std::memory_order_release);
    rows_->read_one();
    return p;
  }

  // The row's value as the log's records up to the cache's length left it.
  std::expected<std::optional<V>, std::string> value_from_log(std::size_t row) const {
    const CachedRows& src = rows_->src();
    auto key = decode_exact<K>(src.key(row));
    if (!key) return std::unexpected("its key does not decode: " + key.error().describe());
    std::optional<base::Bytes> last;
    bool undecodable = false;
    auto scanned = src.file().for_each_logged_change(src.table_id(), [&](ByteView change) {
      base::codec::VarintReader r(change);
      auto index = r.read_varint_u32();
      if (!index || *index > 2) {
        undecodable = true;
        return;
      }
      if (*index == 2) {
        last.reset();
        return;
      }
      auto k = base::codec::decode_value<K>(r);
      if (!k) {
        undecodable = true;
        return;
      }
      if (!(*k == *key)) return;
      if (*index == 0) {
        const ByteView rest = r.rest();
        last.emplace(rest.begin(), rest.end());
      } else {
        last.reset();
      }
    });
    if (!scanned) return std::unexpected(scanned.error().describe());
    if (undecodable) return std::unexpected("a change of table " + std::to_string(src.table_id()) +
                                            " in the log does not decode");
    if (!last) return std::optional<V>{};
    auto value = decode_exact<V>(*last);
    if (!value) return std::unexpected("its value in the log does not decode: " +
                                       value.error().describe());
    return std::optional<V>(std::move(*value));
  }

  // The first row at or after `row` still held (decoding them to know), or row_count().
  std::size_t next_live_row(std::size_t row) const {
    for (const std::size_t n = row_count(); row < n; ++row)
      if (row_value(row) != nullptr) return row;
    return row_count();
  }

  // The encoding of the row's value: the cache's own bytes while it is not decoded and they
  // pass their check, else written into `scratch`; nothing when the row is gone.
  std::optional<ByteView> row_bytes(std::size_t row, base::Bytes& scratch) const {
    V* p = rows_->slot(row).load(std::memory_order_acquire);
    if (p == nullptr) {
      if (auto raw = rows_->src().value(row)) return raw;
      p = row_value(row);
    }
    if (!owned(p)) return std::nullopt;
    scratch.clear();
    base::codec::VarintWriter w(scratch);
    base::codec::encode_value(w, *p);
    return ByteView(scratch);
  }

  // Every entry as an insert frame appended to `out`, `after()` called behind each; whether
  // there was any.
  template <class Fn>
  std::expected<bool, DbError> write_entry_frames(base::Bytes& out, Fn&& after) const {
    bool any = false;
    for (const auto& [k, v] : map_) {
      write_frame(out, [&](base::codec::VarintWriter& w) { encode_diff<0>(w, k, v); });
      any = true;
      if (auto r = after(); !r) return std::unexpected(std::move(r.error()));
    }
    base::Bytes scratch;
    for (std::size_t row = 0; row < row_count(); ++row) {
      auto held = row_bytes(row, scratch);
      if (!held) continue;
      write_frame(out, [&](base::codec::VarintWriter& w) {
        w.write_varint_u32(0);
        w.write_raw(rows_->src().key(row));
        w.write_raw(*held);
      });
      any = true;
      if (auto r = after(); !r) return std::unexpected(std::move(r.error()));
    }
    return any;
  }

  // The row's value becomes `value` (a row not decoded yet is not decoded for it).
  void set_row(std::size_t row, V value) {
    forget_row_terms(row);
    assign_row(row, std::move(value));
  }
  // As set_row, the row's terms already forgotten.
  void assign_row(std::size_t row, V value) {
    std::atomic<V*>& slot = rows_->slot(row);
    V* p = slot.load(std::memory_order_relaxed);
    if (owned(p)) {
      *p = std::move(value);
    } else {
      if (p == gone()) rows_->add_live(1);
      const bool unread = p == nullptr;
      p = new V(std::move(value));
      slot.store(p, std::memory_order_release);
      if (unread) rows_->read_one();
    }
    rows_->mark_written(row);
    if (Terms::kIndexed && mem_terms_.ready.load(std::memory_order_relaxed))
      note_terms(row_key(row), *p);
  }
  void drop_row(std::size_t row) {
    forget_row_terms(row);
    release_row(row);
  }
  // The row is gone; its terms are the caller's to forget first.
  void release_row(std::size_t row) {
    std::atomic<V*>& slot = rows_->slot(row);
    V* p = slot.load(std::memory_order_relaxed);
    if (p == gone()) return;
    if (owned(p)) delete p;
    rows_->add_live(-1);
    slot.store(gone(), std::memory_order_release);
    if (p == nullptr) rows_->read_one();
  }
  // The key's row back to the cache's value, not decoded and not written, as it was before a
  // write of this transaction.
  void restore_row(const K& key) {
    auto row = find_row(key);
    if (!row) return;
    std::atomic<V*>& slot = rows_->slot(*row);
    V* p = slot.load(std::memory_order_relaxed);
    if (owned(p)) delete p;
    if (p == gone()) rows_->add_live(1);
    slot.store(nullptr, std::memory_order_release);
    if (p != nullptr) rows_->unread_one();
    rows_->unmark_written(*row);
  }
  // Insert or replace, without recording a change.
  void place(const K& key, V value) {
    if (auto row = find_row(key)) return set_row(*row, std::move(value));
    auto it = map_.find(key);
    if (it != map_.end()) {
      forget_terms(key, it->second);
      it->second = std::move(value);
      note_terms(key, it->second);
      return;
    }
    auto [at, _] = map_.emplace(key, std::move(value));
    note_terms(at->first, at->second);
  }
  void erase_key(const K& key) {
    if (auto row = find_row(key)) return drop_row(*row);
    auto it = map_.find(key);
    if (it == map_.end()) return;
    forget_terms(key, it->second);
    map_.erase(it);
  }

  std::expected<void, DbError> apply_decoded(ByteView body) {
    auto diff = decode_exact<Diff>(body);
    if (!diff) return std::unexpected(std::move(diff.error()));
    if (auto* ins = std::get_if<LookupInsert<K, V>>(&*diff)) {
      note_replayed(ins->key);
      place(ins->key, std::move(ins->value));
    } else if (auto* rm = std::get_if<LookupRemove<K>>(&*diff)) {
      note_replayed(rm->key);
      erase_key(rm->key);
    } else {
      note_replayed_all();
      map_.clear();
      rows_.reset();
      reset_terms();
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
      rows_.reset();
      reset_terms();
      kept_.clear();
      return {};
    }
    auto key = base::codec::decode_value<K>(r);
    if (!key) return std::unexpected(DbError::decode(std::move(key.error())));
    note_replayed(*key);
    if (*index == 1) {
      if (!r.at_end()) return std::unexpected(DbError{db_error::TrailingBytes{r.remaining()}});
      erase_key(*key);
      kept_.erase(*key);
      return {};
    }
    const ByteView value = r.rest();
    erase_key(*key);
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

  // How to undo one write: what the key held before it. A transaction may write every record
  // of a large table, so an entry costs what it must keep: nothing for a key that was absent,
  // nothing for a cache row not written since the cache was read (its value is the cache's
  // bytes, read again when asked for), and otherwise the old value's encoding, out of line and
  // smaller than the value (an abort is rare; it decodes them).
  enum class Was : std::uint8_t { Absent, Held, Cached };
  struct Undo {
    K key;
    Was was = Was::Absent;
    std::size_t old_size = 0;
    std::unique_ptr<std::uint8_t[]> old;  // for Held

    Undo(K k, Was w) : key(std::move(k)), was(w) {}
    static Undo held(K k, const V& value) {
      thread_local base::Bytes scratch;
      scratch.clear();
      base::codec::VarintWriter w(scratch);
      base::codec::encode_value(w, value);
      Undo u(std::move(k), Was::Held);
      u.set_old(scratch);
      return u;
    }
    Undo(const Undo& o) : key(o.key), was(o.was) {
      if (o.old) set_old(ByteView(o.old.get(), o.old_size));
    }
    Undo(Undo&&) noexcept = default;
    Undo& operator=(const Undo& o) {
      if (this != &o) *this = Undo(o);
      return *this;
    }
    Undo& operator=(Undo&&) noexcept = default;

    V old_value() const {
      auto v = decode_exact<V>(ByteView(old.get(), old_size));
      // The table's own encoding of a value it held, as the log's replay decodes it: a failure
      // is a fault of the codec, and the table could not be put back.
      if (!v) {
        std::fprintf(stderr, "tallydb: a value kept to undo a write does not decode: %s\n",
                     v.error().describe().c_str());
        std::abort();
      }
      return std::move(*v);
    }

   private:
    void set_old(ByteView b) {
      old_size = b.size();
      old.reset(new std::uint8_t[b.size()]);
      if (!b.empty()) std::memcpy(old.get(), b.data(), b.size());
    }
  };
  // The pending changes as pieces of whole frames of about kPiece bytes: a transaction that
  // writes every record of a large table grows a list of pieces, never one vector that doubles
  // (holding the old and the new at once) and is then copied into its record.
  class PendingPieces {
   public:
    static constexpr std::size_t kPiece = std::size_t{1} << 20;
    // Where the next frame goes.
    base::Bytes& next() {
      if (last_.size() >= kPiece) {
        // The first piece grew as a small transaction's pending bytes do; the ones after it are
        // made to hold a piece and a frame's usual size.
        if (done_.empty()) last_.shrink_to_fit();
        done_.push_back(std::exchange(last_, {}));
        last_.reserve(kPiece + kPiece / 8);
      }
      return last_;
    }
    bool empty() const { return done_.empty() && last_.empty(); }
    void clear() {
      done_.clear();
      last_.clear();
    }
    std::vector<base::Bytes> take() && {
      if (!last_.empty()) done_.push_back(std::move(last_));
      return std::move(done_);
    }
    base::Bytes whole() && {
      if (done_.empty()) return std::move(last_);
      base::Bytes out;
      std::size_t n = last_.size();
      for (const auto& p : done_) n += p.size();
      out.reserve(n);
      for (const auto& p : done_) out.insert(out.end(), p.begin(), p.end());
      out.insert(out.end(), last_.begin(), last_.end());
      return out;
    }

   private:
    std::vector<base::Bytes> done_;
    base::Bytes last_;
  };

  // A write of this process: the change goes into the pending bytes, and how to undo it is kept
  // when it is the key's first in the transaction. `old`, when given, receives the value replaced
  // (a cache row not read yet is decoded for it).
  void store(K key, V value, std::optional<V>* old) {
    write_frame(pending_.next(),
                [&](base::codec::VarintWriter& w) { encode_diff<0>(w, key, value); });
    const bool keep = keeps_undo(key);
    if (auto row = find_row(key)) {
      std::atomic<V*>& slot = rows_->slot(*row);
      V* p = slot.load(std::memory_order_acquire);
      if (p == nullptr && old != nullptr) {
        row_value(*row);
        p = slot.load(std::memory_order_acquire);
      }
      if (keep) keep_undo(row_undo(std::move(key), *row, p));
      forget_row_terms(*row);
      if (old != nullptr && owned(p)) old->emplace(std::move(*p));
      assign_row(*row, std::move(value));
      return;
    }
    auto it = map_.find(key);
    if (it != map_.end()) {
      if (keep) keep_undo(Undo::held(std::move(key), it->second));
      forget_terms(it->first, it->second);
      if (old != nullptr) old->emplace(std::move(it->second));
      it->second = std::move(value);
      note_terms(it->first, it->second);
    } else {
      auto [at, _] = map_.emplace(key, std::move(value));
      note_terms(at->first, at->second);
      if (keep) keep_undo(Undo{std::move(key), Was::Absent});
    }
  }

  // A removal of this process, kept as store keeps a write; whether the key was stored (an
  // absent key records no change).
  bool discard(const K& key, std::optional<V>* old) {
    if (auto row = find_row(key)) {
      std::atomic<V*>& slot = rows_->slot(*row);
      V* p = slot.load(std::memory_order_acquire);
      // A row not read yet is stored when its bytes pass their check; else reading it (from the
      // log, if need be) tells.
      if (p == nullptr && (old != nullptr || !rows_->src().value(*row))) {
        row_value(*row);
        p = slot.load(std::memory_order_acquire);
      }
      if (p == gone()) return false;
      if (keeps_undo(key)) keep_undo(row_undo(key, *row, p));
      forget_row_terms(*row);
      if (old != nullptr && owned(p)) old->emplace(std::move(*p));
      release_row(*row);
    } else {
      auto it = map_.find(key);
      if (it == map_.end()) return false;
      if (keeps_undo(key)) keep_undo(Undo::held(key, it->second));
      forget_terms(key, it->second);
      if (old != nullptr) old->emplace(std::move(it->second));
      map_.erase(it);
    }
    write_frame(pending_.next(), [&](base::codec::VarintWriter& w) { encode_diff<1>(w, key); });
    return true;
  }

  // How to undo a write of the row, whose slot holds `p`: nothing kept for a row gone or not
  // written since the cache was read (its value is the cache's bytes), the encoding otherwise.
  Undo row_undo(K key, std::size_t row, V* p) const {
    if (p == gone()) return Undo{std::move(key), Was::Absent};
    if (!rows_->written(row)) return Undo{std::move(key), Was::Cached};
    return Undo::held(std::move(key), *p);
  }

  // Whether a write of `key` must keep how to undo it. An abort needs what a key held before the
  // transaction's first write of it, so later writes keep nothing; nor does any write after a
  // clear, since the abort puts back what the clear set aside, whole.
  bool keeps_undo(const K& key) const {
    if (!saved_.empty()) return false;
    if (undo_index_.empty()) {
      for (const Undo& u : undo_)
        if (u.key == key) return false;
      return true;
    }
    const std::size_t mask = undo_index_.size() - 1;
    for (std::size_t i = undo_slot(key, mask);; i = (i + 1) & mask) {
      const std::uint32_t at = undo_index_[i];
      if (at == 0) return true;
      if (undo_[at - 1].key == key) return false;
    }
  }
  void keep_undo(Undo u) {
    undo_.push_back(std::move(u));
    // A few entries are looked through; past them an index finds a key's entry.
    if (undo_index_.empty() && undo_.size() < kUndoScan) return;
    if (undo_.size() * 2 > undo_index_.size()) {
      undo_index_.assign(undo_index_.empty() ? kUndoScan * 4 : undo_index_.size() * 2, 0);
      for (std::size_t i = 0; i < undo_.size(); ++i) index_undo(i);
    } else {
      index_undo(undo_.size() - 1);
    }
  }
  void index_undo(std::size_t i) {
    const std::size_t mask = undo_index_.size() - 1;
    std::size_t at = undo_slot(undo_[i].key, mask);
    while (undo_index_[at] != 0) at = (at + 1) & mask;
    undo_index_[at] = static_cast<std::uint32_t>(i + 1);
  }
  static std::size_t undo_slot(const K& key, std::size_t mask) {
    // Mixed, for hashes that are the key itself.
    const std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 32) & mask;
  }

  // What a clear set aside, and how many writes came before it.
  struct Saved {
    Map map;
    std::optional<Rows> rows;
    std::size_t at = 0;
  };

  Map map_;
  std::optional<Rows> rows_;
  std::unordered_map<K, Kept, Hash> kept_;
  PendingPieces pending_;
  std::vector<Undo> undo_;
  // The undo entries by key once there are kUndoScan: slots of open addressing holding an
  // entry's index + 1 (0 for none), at most half of them used.
  static constexpr std::size_t kUndoScan = 8;
  std::vector<std::uint32_t> undo_index_;
  std::vector<Saved> saved_;
  std::uint64_t last_modified_ = 0;
  Replayed replayed_;
  mutable MemTerms mem_terms_;
};

}  // namespace tallydb
