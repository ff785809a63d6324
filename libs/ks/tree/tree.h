#pragma once
// The tree interface: every reader of file metadata sees a collection of SignedMeta through
// `maybe_find` and `tree_ids`, and every tree operation is a template over that pair, so a lookup
// through several layers is a chain of direct calls with no indirection per layer.
//
//   MetaList edits;                                   // a staged list
//   auto local = stage(CoreTree(&base_table), CoreTree(&local_table));
//   const SignedMeta& m = *find(local, id);           // valid until the tree changes
//
// Results of lookups point into the tree's storage: they stay valid only until the tree (or a
// layer under it) is changed.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "ks/model/errors.h"
#include "ks/model/meta.h"
#include "tallydb/views/lookup.h"

namespace ks::tree {

using tallydb::UuidHasher;
// Ids are random, so their first eight bytes are as good a hash as any.
using IdSet = std::unordered_set<base::Uuid, UuidHasher>;
template <class V>
using IdMap = std::unordered_map<base::Uuid, V, UuidHasher>;

inline const base::Uuid& signed_id(const model::SignedMeta& m) {
  return meta_id(m.timestamped_value.value);
}
inline const model::Meta& meta_of(const model::SignedMeta& m) {
  return m.timestamped_value.value;
}
inline bool is_root(const model::Meta& m) {
  return meta_id(m) == meta_parent(m);
}

template <class T>
concept FileTree = requires(const T& t, const base::Uuid& id) {
  { t.maybe_find(id) } -> std::same_as<const model::SignedMeta*>;
  { t.tree_ids() } -> std::same_as<std::vector<base::Uuid>>;
};

// A tree that can be written: what a LayeredTree may use as its staged layer. Both writes return
// the value they displaced; only a database table can fail.
template <class T>
concept StagedLayer = FileTree<T> && requires(T& t, model::SignedMeta v, const base::Uuid& id) {
  { t.insert(std::move(v)) } -> std::same_as<Result<std::optional<model::SignedMeta>>>;
  { t.remove(id) } -> std::same_as<Result<std::optional<model::SignedMeta>>>;
};

// Layers are held by value (owned) or by reference (`T&`, referred to); these strip that.
template <class T>
using TreeOf = std::remove_cvref_t<T>;

template <FileTree T>
Result<const model::SignedMeta*> find(const T& tree, const base::Uuid& id) {
  if (const model::SignedMeta* m = tree.maybe_find(id)) return m;
  return fail(KsErrTag::FileNonexistent);
}

// Every file in `tree_ids` order, sized once.
template <FileTree T>
Result<std::vector<const model::SignedMeta*>> all_files(const T& tree) {
  auto ids = tree.tree_ids();
  std::vector<const model::SignedMeta*> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    const model::SignedMeta* m = tree.maybe_find(id);
    if (!m) return fail(KsErrTag::FileNonexistent);
    out.push_back(m);
  }
  return out;
}

// An ordered list with at most one entry per id when filled through insert; a lookup takes the
// first entry with the id.
class MetaList {
 public:
  MetaList() = default;
  explicit MetaList(std::vector<model::SignedMeta> items) : items_(std::move(items)) { reindex(); }

  // The first value with the id, as a search front to back finds it; an index answers.
  const model::SignedMeta* maybe_find(const base::Uuid& id) const {
    auto it = first_.find(id);
    return it == first_.end() ? nullptr : &items_[it->second];
  }
  std::vector<base::Uuid> tree_ids() const {
    std::vector<base::Uuid> out;
    out.reserve(items_.size());
    for (const auto& m : items_) out.push_back(signed_id(m));
    return out;
  }
  Result<std::optional<model::SignedMeta>> insert(model::SignedMeta v) {
    const base::Uuid id = signed_id(v);
    if (auto it = first_.find(id); it != first_.end())
      return std::optional(std::exchange(items_[it->second], std::move(v)));
    first_.emplace(id, items_.size());
    items_.push_back(std::move(v));
    return std::optional<model::SignedMeta>{};
  }
  Result<std::optional<model::SignedMeta>> remove(const base::Uuid& id) {
    auto at = first_.find(id);
    if (at == first_.end()) return std::optional<model::SignedMeta>{};
    auto it = items_.begin() + static_cast<std::ptrdiff_t>(at->second);
    std::optional<model::SignedMeta> old(std::move(*it));
    items_.erase(it);
    reindex();
    return old;
  }

  // Room for `n` entries: a list known to grow large is sized once, not doubled into (which
  // holds the old and the new storage at once and leaves up to half the last unused).
  void reserve(std::size_t n) {
    items_.reserve(n);
    first_.reserve(n);
  }

  const std::vector<model::SignedMeta>& items() const { return items_; }
  std::vector<model::SignedMeta> take() && {
    first_.clear();
    return std::move(items_);
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  void reindex() {
    first_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) first_.try_emplace(signed_id(items_[i]), i);
  }

  std::vector<model::SignedMeta> items_;
  IdMap<std::size_t> first_;  // id -> position of its first value
};

// At most one value; it is only built, read and taken, never replaced by an insert.
class MetaSingle {
 public:
  MetaSingle() = default;
  explicit MetaSingle(std::optional<model::SignedMeta> v) : value_(std::move(v)) {}

  const model::SignedMeta* maybe_find(const base::Uuid& id) const {
    return value_ && signed_id(*value_) == id ? &*value_ : nullptr;
  }
  std::vector<base::Uuid> tree_ids() const {
    if (!value_) return {};
    return {signed_id(*value_)};
  }
  Result<std::optional<model::SignedMeta>> remove(const base::Uuid& id) {
    if (!value_ || signed_id(*value_) != id) return std::optional<model::SignedMeta>{};
    return std::exchange(value_, std::nullopt);
  }
  const std::optional<model::SignedMeta>& value() const { return value_; }

 private:
  std::optional<model::SignedMeta> value_;
};

// A borrowed tree used as a layer.
template <FileTree T>
class TreeRef {
 public:
  explicit TreeRef(T& tree) : tree_(&tree) {}
  const model::SignedMeta* maybe_find(const base::Uuid& id) const { return tree_->maybe_find(id); }
  std::vector<base::Uuid> tree_ids() const { return tree_->tree_ids(); }
  Result<std::optional<model::SignedMeta>> insert(model::SignedMeta v) requires StagedLayer<T> {
    return tree_->insert(std::move(v));
  }
  Result<std::optional<model::SignedMeta>> remove(const base::Uuid& id) requires StagedLayer<T> {
    return tree_->remove(id);
  }
  T& get() const { return *tree_; }

 private:
  T* tree_;
};

// The content version a file refers to: its id and its content HMAC.
struct DocumentKey {
  base::Uuid id;
  model::Hmac hmac{};
  bool operator==(const DocumentKey&) const = default;
};
struct DocumentKeyHash {
  std::size_t operator()(const DocumentKey& k) const noexcept;
};
using DocumentKeySet = std::unordered_set<DocumentKey, DocumentKeyHash>;

// Adds the key of every listed file that carries a content HMAC, deleted or not, whatever its
// type. The synchronisation keeps exactly the stored bodies whose key ends up in the set.
void add_document_versions(const std::vector<const model::SignedMeta*>& files,
                           DocumentKeySet& keys);
inline void collect_document_keys(DocumentKeySet& keys,
                                  const std::vector<const model::SignedMeta*>& a,
                                  const std::vector<const model::SignedMeta*>& b = {}) {
  add_document_versions(a, keys);
  add_document_versions(b, keys);
}

// One translation step through the map (never two): the merge's stand-in ids.
inline base::Uuid remapped_id(const IdMap<base::Uuid>& map, const base::Uuid& id) {
  if (map.empty()) return id;
  auto it = map.find(id);
  return it == map.end() ? id : it->second;
}

// Grantee -> (mode, deleted) of one version of a file; the later entry for a grantee wins and
// an absent version gives an empty map.
std::unordered_map<model::PublicKey, std::pair<model::UserAccessMode, bool>> user_access_map(
    const model::SignedMeta* meta);

// The filter step of a descendants walk: keeps, in place and in order, the children that are
// neither the start of the walk nor already collected.
void keep_new_descendants(std::vector<base::Uuid>& children, const base::Uuid& start,
                          const IdSet& collected);

}  // namespace ks::tree
