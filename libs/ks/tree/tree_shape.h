#pragma once
// The shape of a tree: deletion (inherited from ancestors and from an attachments folder's
// document), attachments membership, ancestors, children and descendants. The answers that
// listings and validation ask for every file are memoised in the caching tree.
//
// Every upward walk keeps the ids it has followed (the one it began at, then each parent id), so a
// cycle of parents ends the walk, also one through a record stored under a key other than its
// own id.
#include <algorithm>
#include <deque>
#include <vector>

#include "ks/model/errors.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_terms.h"

namespace ks::tree {

namespace detail {
// The document an attachments folder belongs to, when the tree holds it.
template <FileTree T>
const model::SignedMeta* attachment_document(const T& tree, const model::Meta& m) {
  const model::AttachmentAccessInfo* att = meta_attachment_of(m);
  return att ? tree.maybe_find(att->id) : nullptr;
}
}  // namespace detail

// A file is deleted by its own flag, an ancestor's flag, or the own flag of the document whose
// attachments folder lies on its chain; the root never is. The walk ends at the root, at a parent
// outside the tree (unless an attachments folder's document is there), or on a cycle.
//
// A file's own flag is read before the test of its parent's presence: a share root that its
// owner deleted is deleted for the recipient too, although its parent is not in the
// recipient's tree.
template <class Tree>
Result<bool> is_deleted(CachingTree<Tree>& tree, const base::Uuid& id) {
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  auto& cache = tree.caches().deleted;
  std::vector<base::Uuid> visited;
  bool answer = false;
  const model::Meta* f = &meta_of(*file);
  base::Uuid fid = id;
  for (;;) {
    if (is_root(*f)) break;
    if (std::find(visited.begin(), visited.end(), fid) != visited.end()) break;
    if (!cache.empty()) {
      if (auto it = cache.find(fid); it != cache.end()) {
        answer = it->second;
        break;
      }
    }
    visited.push_back(fid);
    if (meta_is_deleted(*f)) {
      answer = true;
      break;
    }
    const model::SignedMeta* doc = tree::detail::attachment_document(tree, *f);
    if (doc && meta_is_deleted(meta_of(*doc))) {
      answer = true;
      break;
    }
    const model::SignedMeta* parent = tree.maybe_find(meta_parent(*f));
    if (!parent) break;
    fid = meta_parent(*f);
    f = &meta_of(*parent);
  }
  for (const auto& v : visited) cache.insert_or_assign(v, answer);
  return answer;
}

template <class Tree>
Result<bool> in_attachments_folder(CachingTree<Tree>& tree, const base::Uuid& id) {
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  auto& cache = tree.caches().in_attachments;
  std::vector<base::Uuid> visited;
  bool answer = false;
  const model::Meta* f = &meta_of(*file);
  base::Uuid fid = id;
  for (;;) {
    if (std::find(visited.begin(), visited.end(), fid) != visited.end()) break;
    visited.push_back(fid);
    if (!cache.empty()) {
      if (auto it = cache.find(fid); it != cache.end()) {
        answer = it->second;
        break;
      }
    }
    if (meta_attachment_of(*f)) {
      answer = true;
      break;
    }
    if (is_root(*f)) break;
    const model::SignedMeta* parent = tree.maybe_find(meta_parent(*f));
    if (!parent) break;
    fid = meta_parent(*f);
    f = &meta_of(*parent);
  }
  for (const auto& v : visited) cache.insert_or_assign(v, answer);
  return answer;
}

// Every file above, through `parent` only; the file itself only when it lies on a cycle.
template <FileTree T>
Result<IdSet> ancestors(const T& tree, const base::Uuid& id) {
  IdSet out;
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  const model::Meta* f = &meta_of(*file);
  while (!is_root(*f)) {
    const model::SignedMeta* parent = tree.maybe_find(meta_parent(*f));
    if (!parent || !out.insert(meta_parent(*f)).second) break;
    f = &meta_of(*parent);
  }
  return out;
}

// The file, everything above it, and for each attachments folder met its document's chain.
template <FileTree T>
Result<IdSet> ancestors_inclusive(const T& tree, const base::Uuid& id) {
  IdSet out;
  std::vector<base::Uuid> stack{id};
  while (!stack.empty()) {
    base::Uuid cur = stack.back();
    stack.pop_back();
    if (!out.insert(cur).second) continue;
    const model::SignedMeta* file = tree.maybe_find(cur);
    if (!file) return fail(KsErrTag::FileNonexistent);
    const model::Meta& m = meta_of(*file);
    if (!is_root(m) && tree.maybe_find(meta_parent(m))) stack.push_back(meta_parent(m));
    if (const model::SignedMeta* doc = tree::detail::attachment_document(tree, m))
      stack.push_back(signed_id(*doc));
  }
  return out;
}

// Children, deleted files and links included, the root never: read from the tree's terms where
// every layer of it has them (in their order), otherwise from a parent-to-children map built once
// over the whole tree (in the order of the tree's listing).
template <class Tree>
Result<std::vector<base::Uuid>> children(CachingTree<Tree>& tree, const base::Uuid& id) {
  auto& caches = tree.caches();
  auto& map = caches.children;
  const model::SignedMeta* file = tree.maybe_find(id);
  // A file that is not a folder has none, whether the whole map is built or not: the map lists
  // every file under the id it names as parent, and a tree written without validation may name
  // a document.
  if (file && !model::is_folder(meta_file_type(meta_of(*file)))) return std::vector<base::Uuid>{};
  if (!map.empty()) {
    if (auto it = map.find(id); it != map.end()) return it->second;
  }
  if (!file) return fail(KsErrTag::FileNonexistent);
  if constexpr (answers_terms<Tree>()) {
    if (!caches.children_whole && caches.ask_terms()) {
      if (auto kids = ids_with_term(tree, MetaTerm::Parent, id)) {
        std::erase_if(*kids, [&](const base::Uuid& c) {
          const model::SignedMeta* m = tree.maybe_find(c);
          return m == nullptr || is_root(meta_of(*m));
        });
        map.insert_or_assign(id, *kids);
        return std::move(*kids);
      }
    }
  }
  if (!caches.children_whole) {
    IdMap<std::vector<base::Uuid>> built;
    for (const auto& cid : tree.tree_ids()) {
      const model::SignedMeta* c = tree.maybe_find(cid);
      if (!c) return fail(KsErrTag::FileNonexistent);
      const model::Meta& m = meta_of(*c);
      if (!is_root(m)) built[meta_parent(m)].push_back(cid);
    }
    map = std::move(built);
    caches.children_whole = true;
  }
  if (auto it = map.find(id); it != map.end()) return it->second;
  return std::vector<base::Uuid>{};
}

// Children with each live link replaced by its target; deleted links left out, other deleted
// children kept.
template <class Tree>
Result<IdSet> visible_children(CachingTree<Tree>& tree, const base::Uuid& id) {
  auto kids = children(tree, id);
  if (!kids) return std::unexpected(std::move(kids.error()));
  IdSet out;
  for (const auto& c : *kids) {
    const model::SignedMeta* file = tree.maybe_find(c);
    if (!file) return fail(KsErrTag::FileNonexistent);
    if (const auto* link = model::as_link(meta_file_type(meta_of(*file)))) {
      auto deleted = is_deleted(tree, c);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      if (!*deleted) out.insert(link->target);
    } else {
      out.insert(c);
    }
  }
  return out;
}

namespace detail {
template <class Tree, class Step>
Result<IdSet> walk_down(CachingTree<Tree>& tree, const base::Uuid& id, Step&& step) {
  IdSet out;
  std::deque<base::Uuid> queue{id};
  while (!queue.empty()) {
    base::Uuid cur = queue.front();
    queue.pop_front();
    auto next = step(tree, cur);
    if (!next) return std::unexpected(std::move(next.error()));
    for (const auto& n : *next) {
      if (n == id || out.contains(n)) continue;
      out.insert(n);
      queue.push_back(n);
    }
  }
  return out;
}
}  // namespace detail

// Everything below through `children` (links not followed), the file itself excluded.
template <class Tree>
Result<IdSet> descendants(CachingTree<Tree>& tree, const base::Uuid& id) {
  return tree::detail::walk_down(tree, id,
                                 [](auto& t, const base::Uuid& c) { return children(t, c); });
}

// Everything below through `visible_children` (into linked folders); ends on loops.
template <class Tree>
Result<IdSet> visible_descendants(CachingTree<Tree>& tree, const base::Uuid& id) {
  return tree::detail::walk_down(
      tree, id, [](auto& t, const base::Uuid& c) { return visible_children(t, c); });
}

}  // namespace ks::tree
