#pragma once
// A tree with memo caches of facts that are costly to derive (decrypted names, deletion,
// attachments membership, children, links, attachments folders). Caches fill on first use and
// are never corrected entry by entry: every staged insert through the caching tree empties them
// all, and a tree that gets a new layer is wrapped anew with empty caches.
//
//   CachingTree local(stage(CoreTree(&base), CoreTree(&local_changes)));
//   auto name = file_name(local, id, keychain);     // cached for this tree
//   local.staged_insert(signed_meta);               // caches dropped
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ks/model/errors.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree.h"

namespace ks::tree {

struct TreeCaches {
  IdMap<std::string> names;
  IdMap<bool> deleted;
  IdMap<bool> in_attachments;
  // A folder's children, each as it was asked for (from the tree's terms, tree_terms.h), or
  // every folder's once `children_whole` (built by one pass over the tree).
  IdMap<std::vector<base::Uuid>> children;
  bool children_whole = false;
  std::optional<IdMap<base::Uuid>> links;        // link target -> link
  std::optional<IdMap<base::Uuid>> attachments;  // document -> its attachments folder
  // The same two answers one id at a time, as the tree's terms gave them.
  IdMap<std::optional<base::Uuid>> linked;
  IdMap<std::optional<base::Uuid>> attached;
  // How many questions the tree's terms answered: past kMaxTermQuestions a caller asks about
  // most of the tree (a listing of all of it), and one pass over it costs less.
  std::size_t term_questions = 0;
  static constexpr std::size_t kMaxTermQuestions = 4096;
  bool ask_terms() { return term_questions++ < kMaxTermQuestions; }
  // A folder's path as its children's paths begin ("/a/b/"), keyed by the folder's own id.
  IdMap<std::string> folder_paths;
  IdMap<bool> pending_share;

  void clear() { *this = TreeCaches{}; }
};

template <class Tree>
requires FileTree<TreeOf<Tree>>
class CachingTree {
 public:
  using Inner = TreeOf<Tree>;

  explicit CachingTree(Tree tree) : tree_(std::forward<Tree>(tree)) {}

  const model::SignedMeta* maybe_find(const base::Uuid& id) const { return tree_.maybe_find(id); }
  std::vector<base::Uuid> tree_ids() const { return tree_.tree_ids(); }

  Result<std::optional<model::SignedMeta>> staged_insert(model::SignedMeta meta) requires
      requires(Inner& t, model::SignedMeta m) {
    t.staged_insert(std::move(m));
  }
  {
    auto r = tree_.staged_insert(std::move(meta));
    caches_.clear();
    ++generation_;
    return r;
  }

  // Each value in order; the first error ends it. The caches are emptied in every case, since
  // the values before the error are in.
  Result<void> staged_insert_all(std::vector<model::SignedMeta> values) requires
      requires(Inner& t, model::SignedMeta m) {
    t.staged_insert(std::move(m));
  }
  {
    Result<void> out;
    for (auto& v : values) {
      auto r = tree_.staged_insert(std::move(v));
      if (!r) {
        out = std::unexpected(std::move(r.error()));
        break;
      }
    }
    caches_.clear();
    ++generation_;
    return out;
  }

  // Rises with every staged insert through the tree, as the caches are emptied: a memo kept
  // outside the tree holds for as long as the number stays the same.
  std::uint64_t generation() const { return generation_; }

  const Inner& tree() const { return tree_; }
  Inner& tree() { return tree_; }
  TreeCaches& caches() { return caches_; }
  const TreeCaches& caches() const { return caches_; }
  Tree take() && { return std::forward<Tree>(tree_); }

 private:
  Tree tree_;
  TreeCaches caches_;
  std::uint64_t generation_ = 0;
};

template <class Tree>
CachingTree(Tree&&) -> CachingTree<Tree>;

// A new layer over the caching tree's tree; the old caches are dropped.
template <class Tree, class Staged>
CachingTree<LayeredTree<Tree, Staged>> stage_onto_caching_tree(CachingTree<Tree>&& tree,
                                                               Staged&& staged) {
  return CachingTree<LayeredTree<Tree, Staged>>(
      LayeredTree<Tree, Staged>(std::move(tree).take(), std::forward<Staged>(staged)));
}

// Splits an owned staged list back off its base; the base comes back with empty caches.
template <class Base>
std::pair<CachingTree<Base>, MetaList> unstage(CachingTree<LayeredTree<Base, MetaList>>&& tree) {
  auto [base, list] = std::move(tree).take().take();
  return {CachingTree<Base>(std::forward<Base>(base)), std::move(list)};
}

// Writes the staged values into the base table, then removes the hidden ids from it (an id both
// staged and hidden ends absent). The first table error ends it; earlier writes stay pending in
// the caller's transaction.
template <class Table, class Staged>
requires WritableMetaTable<Table> Result<CachingTree<CoreTree<Table>>> promote_staged(
    CachingTree<LayeredTree<CoreTree<Table>, Staged>>&& tree) {
  auto layered = std::move(tree).take();
  CoreTree<Table> base = layered.base();
  auto& staged = layered.staged();
  for (const auto& id : staged.tree_ids()) {
    auto v = staged.remove(id);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) continue;
    auto w = base.insert(std::move(**v));
    if (!w) return std::unexpected(std::move(w.error()));
  }
  for (const auto& id : layered.hidden_ids()) {
    auto r = base.remove(id);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return CachingTree<CoreTree<Table>>(std::move(base));
}

// After the server accepted `pushed`: the base table takes every pushed value, and a pushed
// file keeps a local change only where its local value moved on from what was pushed.
template <class Table>
requires WritableMetaTable<Table> Result<void> promote_pushed(
    Table& base_table, Table& local_table, const std::vector<model::SignedMeta>& pushed) {
  std::vector<model::SignedMeta> kept;
  {
    auto local = stage(CoreTree(&base_table), CoreTree(&local_table));
    kept.reserve(pushed.size());
    for (const auto& p : pushed) {
      auto found = find(local, signed_id(p));
      if (!found) return std::unexpected(std::move(found.error()));
      kept.push_back(**found);
    }
  }
  // Written straight into the table: promoting through a staged list takes each value out of
  // the list's front, which costs the whole list every time.
  for (const auto& p : pushed) {
    auto w = core_tree_insert(base_table, p);
    if (!w) return std::unexpected(std::move(w.error()));
  }
  for (auto& k : kept) {
    auto r = core_tree_insert(local_table, std::move(k));
    if (!r) return std::unexpected(std::move(r.error()));
  }
  auto local = stage(CoreTree(&base_table), CoreTree(&local_table));
  return local.prune_unchanged();
}

}  // namespace ks::tree
