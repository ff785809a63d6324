#pragma once
// A staged layer over a base: the local view is the last-synced table under the local-changes
// table, and every check and edit stacks its own short-lived layer on top of that.
//
//   auto local = stage(CoreTree(&base_table), CoreTree(&local_table));   // both owned
//   auto pending = stage(local, MetaList{});          // refers to `local`, owns the list
//
// Base and staged layer are template parameters, so each composition is its own type and a lookup
// calls every layer directly. A parameter that is a reference (`T&`) is referred to, any other
// is owned.
//
// The rule kept here: the staged layer never holds a value equal to what the base shows
// (SignedMeta equality: same content and signer, timestamp, signature and folder_access_key
// aside). So writing back the last-synced value of a file removes its local change.
#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "ks/model/errors.h"
#include "ks/tree/tree.h"

namespace ks::tree {

template <class Base, class Staged>
requires FileTree<TreeOf<Base>> && FileTree<TreeOf<Staged>>
class LayeredTree {
 public:
  using BaseTree = TreeOf<Base>;
  using StagedTree = TreeOf<Staged>;

  // The added ids are computed at the first listing: a lookup, or a change staged and validated
  // near itself, costs nothing per file the staged layer holds already. Nothing is hidden yet.
  LayeredTree(Base base, Staged staged)
      : base_(std::forward<Base>(base)), staged_(std::forward<Staged>(staged)) {}

  const model::SignedMeta* maybe_find(const base::Uuid& id) const {
    if (!hidden_ids_.empty() && hidden_ids_.contains(id)) return nullptr;
    if (const model::SignedMeta* m = staged_.maybe_find(id)) return m;
    return base_.maybe_find(id);
  }

  std::vector<base::Uuid> tree_ids() const {
    ensure_new_ids();
    std::vector<base::Uuid> ids = base_.tree_ids();
    ids.insert(ids.end(), new_ids_.begin(), new_ids_.end());
    if (!hidden_ids_.empty())
      std::erase_if(ids, [&](const auto& id) { return hidden_ids_.contains(id); });
    return ids;
  }

  // Un-hides the id; drops the staged entry when the base already shows an equal value,
  // otherwise replaces the entry in place or appends. Returns the staged value displaced.
  Result<std::optional<model::SignedMeta>> staged_insert(model::SignedMeta meta) requires
      StagedLayer<StagedTree> {
    const base::Uuid id = signed_id(meta);
    hidden_ids_.erase(id);
    const model::SignedMeta* in_base = base_.maybe_find(id);
    if (!in_base) {
      // Already staged means already listed (or to be, at the first listing).
      if (!staged_.maybe_find(id)) {
        if (ids_once_.ready.load(std::memory_order_acquire)) {
          new_ids_.push_back(id);
        } else {
          added_before_listing_.push_back(id);
        }
      }
      return staged_.insert(std::move(meta));
    }
    if (*in_base == meta) return staged_.remove(id);
    return staged_.insert(std::move(meta));
  }

  // A layer filled in one piece may hold values equal to the base's; this removes them, in the
  // staged layer's order.
  Result<void> prune_unchanged() requires StagedLayer<StagedTree> {
    std::vector<base::Uuid> unchanged;
    for (const auto& id : staged_.tree_ids()) {
      const model::SignedMeta* s = staged_.maybe_find(id);
      const model::SignedMeta* b = base_.maybe_find(id);
      if (s && b && *s == *b) unchanged.push_back(id);
    }
    for (const auto& id : unchanged) {
      auto removed = staged_.remove(id);
      if (!removed) return std::unexpected(std::move(removed.error()));
    }
    return {};
  }

  void hide(const base::Uuid& id) { hidden_ids_.insert(id); }
  void hide_all(const IdSet& ids) { hidden_ids_.insert(ids.begin(), ids.end()); }

  const BaseTree& base() const { return base_; }
  BaseTree& base() { return base_; }
  const StagedTree& staged() const { return staged_; }
  StagedTree& staged() { return staged_; }
  const std::vector<base::Uuid>& new_ids() const {
    ensure_new_ids();
    return new_ids_;
  }
  const IdSet& hidden_ids() const { return hidden_ids_; }

  // Splits the owned staged layer back off (the id sets are dropped).
  std::pair<Base, Staged> take() && {
    return {std::forward<Base>(base_), std::forward<Staged>(staged_)};
  }

 private:
  // Whether a read view's added ids are computed yet; copies and moves take the answer along
  // (the lock is each tree's own), so several threads may list one read view.
  struct IdsOnce {
    std::atomic<bool> ready{false};
    std::mutex lock;
    IdsOnce() = default;
    IdsOnce(const IdsOnce& o) : ready(o.ready.load(std::memory_order_acquire)) {}
    IdsOnce& operator=(const IdsOnce& o) {
      ready.store(o.ready.load(std::memory_order_acquire), std::memory_order_release);
      return *this;
    }
  };

  // The staged ids the base lacks in the staged layer's order, then the ones staged through
  // this tree before the first listing in the order they were staged, as a list kept up to date
  // from the start would hold them.
  void collect_new_ids() const {
    IdSet later(added_before_listing_.begin(), added_before_listing_.end());
    IdSet seen;
    for (const auto& id : staged_.tree_ids()) {
      if (!base_.maybe_find(id) && !later.contains(id) && seen.insert(id).second)
        new_ids_.push_back(id);
    }
    new_ids_.insert(new_ids_.end(), added_before_listing_.begin(), added_before_listing_.end());
    added_before_listing_.clear();
  }
  void ensure_new_ids() const {
    if (ids_once_.ready.load(std::memory_order_acquire)) return;
    std::lock_guard guard(ids_once_.lock);
    if (ids_once_.ready.load(std::memory_order_relaxed)) return;
    collect_new_ids();
    ids_once_.ready.store(true, std::memory_order_release);
  }

  Base base_;
  Staged staged_;
  // Insertion order, so that listings are repeatable. Filled at the first listing; what is
  // staged through this tree before that waits in added_before_listing_.
  mutable std::vector<base::Uuid> new_ids_;
  mutable std::vector<base::Uuid> added_before_listing_;
  mutable IdsOnce ids_once_;
  IdSet hidden_ids_;
};

// Deduces owned layers from values and referred-to layers from lvalues.
template <class Base, class Staged>
LayeredTree<Base, Staged> stage(Base&& base, Staged&& staged) {
  return LayeredTree<Base, Staged>(std::forward<Base>(base), std::forward<Staged>(staged));
}

}  // namespace ks::tree
