#pragma once
// Reverse lookups and access: which live link places a file, which live folder holds a
// document's attachments, the highest grant a user holds on a file, and whether a file lies in a
// share not yet placed in the user's tree.
#include <optional>
#include <vector>

#include "ks/model/errors.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/near_index.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/tree_terms.h"

namespace ks::tree {

namespace detail {
// The one live file among those of `kind` for `id` in the tree's terms, or nothing; the
// outer nothing when the terms cannot answer or two are live (where the listing's order decides,
// which only the whole pass knows).
template <class Tree>
Result<std::optional<std::optional<base::Uuid>>> one_live_by_term(CachingTree<Tree>& tree,
                                                                  MetaTerm kind,
                                                                  const base::Uuid& id) {
  using Answer = std::optional<std::optional<base::Uuid>>;
  auto found = ids_with_term(tree, kind, id);
  if (!found) return Answer{};
  std::optional<base::Uuid> live;
  for (const auto& c : *found) {
    auto deleted = is_deleted(tree, c);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) continue;
    if (live) return Answer{};
    live = c;
  }
  return Answer{live};
}

// The live file of `kind` for `id`: from `memo` or the tree's terms where the tree has them and
// `index` is not built yet; otherwise from `index`, built once per caching tree by one pass over
// every live file for which `key_of` gives a key (the later one in the listing wins).
template <class Tree, class KeyOf>
Result<std::optional<base::Uuid>> live_by(CachingTree<Tree>& tree,
                                          std::optional<IdMap<base::Uuid>>& index,
                                          IdMap<std::optional<base::Uuid>>& memo, MetaTerm kind,
                                          const base::Uuid& id, KeyOf key_of) {
  if constexpr (answers_terms<Tree>()) {
    if (!index) {
      if (auto it = memo.find(id); it != memo.end()) return it->second;
      if (tree.caches().ask_terms()) {
        auto one = one_live_by_term(tree, kind, id);
        if (!one) return std::unexpected(std::move(one.error()));
        if (*one) {
          memo.emplace(id, **one);
          return **one;
        }
      }
    }
  }
  if (!index) {
    IdMap<base::Uuid> built;
    for (const auto& fid : tree.tree_ids()) {
      const model::SignedMeta* file = tree.maybe_find(fid);
      if (!file) return fail(KsErrTag::FileNonexistent);
      const base::Uuid* key = key_of(meta_of(*file));
      if (!key) continue;
      const base::Uuid k = *key;
      auto deleted = is_deleted(tree, fid);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      if (!*deleted) built.insert_or_assign(k, fid);
    }
    index = std::move(built);
  }
  if (auto it = index->find(id); it != index->end()) return std::optional(it->second);
  return std::optional<base::Uuid>{};
}
}  // namespace detail

// The live link targeting `id` (the later one in the listing when there are two). Read from the
// tree's terms where it has them; otherwise the index is built once per caching tree over every
// live link, whether its target exists or not.
template <class Tree>
Result<std::optional<base::Uuid>> linked_by(CachingTree<Tree>& tree, const base::Uuid& id) {
  return detail::live_by(tree, tree.caches().links, tree.caches().linked, MetaTerm::LinkTarget, id,
                         [](const model::Meta& m) -> const base::Uuid* {
                           const auto* link = model::as_link(meta_file_type(m));
                           return link ? &link->target : nullptr;
                         });
}

// The same answer from an index of the tree as it stands (near_index.h), which lists the links
// to `id`: no pass over the tree unless two of them are live, where the listing's order decides.
template <class Tree>
Result<std::optional<base::Uuid>> linked_by(CachingTree<Tree>& tree, const NearIndex& index,
                                            const base::Uuid& id) {
  std::optional<base::Uuid> live;
  for (const auto& lid : index.links_to(id)) {
    auto deleted = is_deleted(tree, lid);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) continue;
    if (live) return linked_by(tree, id);
    live = lid;
  }
  return live;
}

// The live attachments folder of a document; a document whose own flag is set has none, since
// its folder counts as deleted.
template <class Tree>
Result<std::optional<base::Uuid>> find_attachments_folder(CachingTree<Tree>& tree,
                                                          const base::Uuid& document) {
  return detail::live_by(tree, tree.caches().attachments, tree.caches().attached,
                         MetaTerm::Document, document,
                         [](const model::Meta& m) -> const base::Uuid* {
                           const model::AttachmentAccessInfo* att = meta_attachment_of(m);
                           return att ? &att->id : nullptr;
                         });
}

// The two indexes above, taken out of a caching tree to be handed back in. Every staged insert
// empties a caching tree's caches, and rebuilding either index reads the whole tree: a caller
// that stages many new plain files (an import) would pay that once per file. A new file that is
// neither a link nor an attachments folder changes neither index (a link index entry is keyed by
// the link's target, whether that exists or not, and a new file changes no link's deletion), so
// the indexes built before such an insert are still exact after it.
struct AccessIndexes {
  std::optional<IdMap<base::Uuid>> links;
  std::optional<IdMap<base::Uuid>> attachments;
  IdMap<std::optional<base::Uuid>> linked;
  IdMap<std::optional<base::Uuid>> attached;
};

// Stages `meta` and keeps the link and attachments indexes when it is a new file that can change
// neither; any other change leaves the caches emptied, as every staged insert does.
template <class Tree>
Result<void> staged_insert_keeping_access_indexes(CachingTree<Tree>& tree,
                                                  model::SignedMeta meta) {
  const model::Meta& m = meta_of(meta);
  const bool neutral = !tree.maybe_find(signed_id(meta)) &&
                       !model::as_link(meta_file_type(m)) && !meta_attachment_of(m);
  AccessIndexes kept;
  if (neutral)
    kept = {std::move(tree.caches().links), std::move(tree.caches().attachments),
            std::move(tree.caches().linked), std::move(tree.caches().attached)};
  auto r = tree.staged_insert(std::move(meta));
  if (neutral && r) {
    tree.caches().links = std::move(kept.links);
    tree.caches().attachments = std::move(kept.attachments);
    tree.caches().linked = std::move(kept.linked);
    tree.caches().attached = std::move(kept.attached);
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The first live grant for `user` on one file, if any.
inline std::optional<model::UserAccessMode> live_grant(const model::Meta& m,
                                                       const model::PublicKey& user) {
  for (const auto& e : meta_user_access_keys(m))
    if (!e.deleted && e.encrypted_for == user) return e.mode;
  return std::nullopt;
}

// The highest live grant for `user` on the file, its ancestors and, for attachments folders on
// the way, their documents' chains. The file's `owner` plays no part.
template <FileTree T>
Result<std::optional<model::UserAccessMode>> access_mode(const T& tree,
                                                         const model::PublicKey& user,
                                                         const base::Uuid& id) {
  auto granting = ancestors_inclusive(tree, id);
  if (!granting) return std::unexpected(std::move(granting.error()));
  std::optional<model::UserAccessMode> best;
  for (const auto& g : *granting) {
    const model::SignedMeta* file = tree.maybe_find(g);
    if (!file) return fail(KsErrTag::FileNonexistent);
    auto mode = live_grant(meta_of(*file), user);
    if (mode && (!best || *mode > *best)) best = mode;
  }
  return best;
}

template <FileTree T>
Result<std::optional<model::UserAccessMode>> find_owned(const T& tree, const model::PublicKey& user,
                                                        const base::Uuid& id) {
  return access_mode(tree, user, id);
}

// Up through parents, jumping to the live link that places a file wherever there is one: the
// root means placed, a parent outside the tree means a share not yet accepted. A walk that comes
// back to a file it passed (a tree that breaks the cycle or link rules) is not placed either.
// Every file a walk passes goes the same way from there, so each takes the walk's answer into
// the caching tree, and a listing walks each chain once.
template <class Tree>
Result<bool> in_pending_share(CachingTree<Tree>& tree, const base::Uuid& id) {
  auto& memo = tree.caches().pending_share;
  base::Uuid cur = id;
  IdSet passed;
  std::vector<base::Uuid> walked;
  bool answer = false;
  for (;;) {
    if (auto it = memo.find(cur); it != memo.end()) {
      answer = it->second;
      break;
    }
    const model::SignedMeta* file = tree.maybe_find(cur);
    if (!file) return fail(KsErrTag::FileNonexistent);
    const model::Meta& m = meta_of(*file);
    if (is_root(m)) {
      answer = false;
      break;
    }
    if (!passed.insert(cur).second) {
      answer = true;
      break;
    }
    walked.push_back(cur);
    auto link = linked_by(tree, cur);
    if (!link) return std::unexpected(std::move(link.error()));
    if (*link) {
      cur = **link;
      continue;
    }
    if (!tree.maybe_find(meta_parent(m))) {
      answer = true;
      break;
    }
    cur = meta_parent(m);
  }
  for (const auto& w : walked) memo.insert_or_assign(w, answer);
  return answer;
}

}  // namespace ks::tree
