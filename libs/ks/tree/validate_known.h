#pragma once
// Validation of a change over a tree already known to be valid: only the changed files and what
// they touch are examined.
//
// A tree is known valid when a validation of exactly its content passed before: every commit
// that validated remembers a digest of what the whole-tree rules read of the tree it leaves
// (ids, parents, types, owners, deletion flags, name HMACs and lengths, grants, attachments),
// and the next validation computes the digest of its base again and compares. A base written by
// anything else since (the sync, another process, a direct table write, an aborted
// transaction) has another digest and gets the whole check, so the marker can never vouch for a
// tree it did not see. The digest costs one pass over the files, hashing about a hundred bytes
// each; the rules themselves then look at the changed files, their parents and ancestors, the
// files sharing a name HMAC, a link target or an attachments document with them, and the links.
//
// The examination near the changes decides only that a change passes. Whenever it finds
// anything wrong, or the change is of a kind whose reach it does not follow (a file that changes
// its type or owner, a new file that a present file already names as its parent, link target or
// document, an id staged twice), the whole validation runs and its answer, with its failure, is
// the answer. So the outcome is always the whole validation's.
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ks/model/digest.h"
#include "ks/model/errors.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/near_index.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/tree_terms.h"
#include "ks/tree/validate_changes.h"
#include "ks/tree/validate_links.h"
#include "ks/tree/validate_structure.h"

namespace ks::tree {

using TreeDigest = model::Sha256;

// Longest encrypted name (ciphertext and tag) a tree may hold; plain names are capped lower,
// before any metadata is built, so that every accepted name fits.
inline constexpr std::size_t kMaxEncryptedNameBytes = 254;

// The digest of a tree given as its files; sorts `files` by id.
TreeDigest digest_of_files(std::vector<const model::Meta*>& files);
// The same in two steps, for a caller that derives one sorted list from another.
bool id_before(const model::Meta* a, const model::Meta* b);
void sort_by_id(std::vector<const model::Meta*>& files);
TreeDigest digest_of_sorted(const std::vector<const model::Meta*>& files);

// The process's memory of trees that passed every whole-tree rule for a user.
bool is_known_valid(const TreeDigest& digest, const model::PublicKey& user);
bool knows_trees_of(const model::PublicKey& user);
void remember_valid(const TreeDigest& digest, const model::PublicKey& user);
void forget_valid_trees();
// The tree remembered last, with a number that grows with every tree remembered anew: what a
// process keeps beside its database for the next one (ks/core/valid_tree.h).
struct RememberedTree {
  TreeDigest digest{};
  model::PublicKey user;
  std::uint64_t generation = 0;
};
std::optional<RememberedTree> latest_valid_tree();

// How many validations were decided near their changes and how many took the whole tree, since
// the process started; for tests and benchmarks.
struct ValidationCounts {
  std::uint64_t near = 0;
  std::uint64_t whole = 0;
};
ValidationCounts validation_counts();
void count_validation(bool near);

namespace detail {

// The two rules on the staged files alone (validate.h).
template <class Base, class Staged>
Result<void> check_root_untouched(CachingTree<LayeredTree<Base, Staged>>& tree,
                                  const std::vector<base::Uuid>& staged_ids);
template <class Base, class Staged>
Result<void> check_deleted_untouched(CachingTree<LayeredTree<Base, Staged>>& tree,
                                     const std::vector<base::Uuid>& staged_ids);

template <class T>
struct IsLayered : std::false_type {};
template <class B, class S>
struct IsLayered<LayeredTree<B, S>> : std::true_type {};
template <class T>
struct IsCaching : std::false_type {};
template <class T>
struct IsCaching<CachingTree<T>> : std::true_type {};
template <class T>
struct IsCore : std::false_type {};
template <class T>
struct IsCore<CoreTree<T>> : std::true_type {};

// Every file of the tree once, as the tree shows it, without building the list of its ids.
template <class T, class F>
void each_file(const T& tree, F&& f) {
  using U = std::remove_cvref_t<T>;
  if constexpr (IsCaching<U>::value) {
    each_file(tree.tree(), f);
  } else if constexpr (IsCore<U>::value) {
    for (const auto& [id, v] : tree.table().get()) f(id, v);
  } else if constexpr (std::is_same_v<U, MetaList>) {
    for (const auto& v : tree.items())
      if (tree.maybe_find(signed_id(v)) == &v) f(signed_id(v), v);
  } else if constexpr (IsLayered<U>::value) {
    if (tree.hidden_ids().empty()) {
      const auto& staged = tree.staged();
      each_file(tree.base(), [&](const base::Uuid& id, const model::SignedMeta& v) {
        if (!staged.maybe_find(id)) f(id, v);
      });
      each_file(staged, f);
    } else {
      for (const auto& id : tree.tree_ids())
        if (const model::SignedMeta* v = tree.maybe_find(id)) f(id, *v);
    }
  } else {
    for (const auto& id : tree.tree_ids())
      if (const model::SignedMeta* v = tree.maybe_find(id)) f(id, *v);
  }
}

inline bool same_kind(const model::FileType& a, const model::FileType& b) {
  return a.index() == b.index();
}

// What one pass over the validated tree finds about the staged files and their neighbours.
struct NearChanges {
  TreeDigest before{};  // the base
  TreeDigest after{};   // the base with the changes
  bool reach_unknown = false;
  IdSet staged;
  IdSet fresh;  // staged and not in the base
  std::vector<base::Uuid> links;
  std::unordered_map<model::Hmac, std::vector<base::Uuid>, HmacHasher> by_name;
  IdMap<std::vector<base::Uuid>> by_link_target;
  IdMap<std::vector<base::Uuid>> by_document;
};

// The lists of base files that the examination near the changes reads, from a NearIndex.
struct NearIndexLists {
  const NearIndex& index;
  using Ids = std::optional<std::vector<base::Uuid>>;
  Ids named(const model::Hmac& h) const { return index.named(h); }
  Ids children_of(const base::Uuid& id) const { return index.children_of(id); }
  Ids links_to(const base::Uuid& id) const { return index.links_to(id); }
  Ids attachments_of(const base::Uuid& id) const { return index.attachments_of(id); }
  Ids links() const { return std::vector<base::Uuid>(index.links().begin(), index.links().end()); }
};

// The same from a tree's terms (tree_terms.h); each may be nothing when a layer cannot answer.
template <class T>
struct TermLists {
  const T& tree;
  using Ids = std::optional<std::vector<base::Uuid>>;
  Ids named(const model::Hmac& h) const {
    return ids_with_term(tree, MetaTerm::Name, term_bytes(h));
  }
  Ids children_of(const base::Uuid& id) const { return ids_with_term(tree, MetaTerm::Parent, id); }
  Ids links_to(const base::Uuid& id) const { return ids_with_term(tree, MetaTerm::LinkTarget, id); }
  Ids attachments_of(const base::Uuid& id) const {
    return ids_with_term(tree, MetaTerm::Document, id);
  }
  Ids links() const { return ids_with_term(tree, MetaTerm::Link, base::ByteView{}); }
};

// What the pass over the base in look_near_changes finds of the base's files, read from `lists`
// instead: each list holds base files, of which the staged ones are left to their staged values.
// False, with `out` as it was, when a list cannot be had.
template <class Lists>
bool near_from_lists(NearChanges& out, const Lists& lists) {
  using Ids = std::vector<base::Uuid>;
  bool reach_unknown = false;
  const auto unstaged = [&](const Ids& ids, Ids* into) {
    bool any = false;
    for (const auto& id : ids) {
      if (out.staged.contains(id)) continue;
      any = true;
      if (into) into->push_back(id);
    }
    return any;
  };
  for (const auto& f : out.fresh) {
    auto kids = lists.children_of(f);
    auto linking = lists.links_to(f);
    auto attached = lists.attachments_of(f);
    if (!kids || !linking || !attached) return false;
    if (unstaged(*kids, nullptr) || unstaged(*linking, nullptr) || unstaged(*attached, nullptr))
      reach_unknown = true;
  }
  auto links = lists.links();
  if (!links) return false;
  std::vector<Ids> names, targets, documents;
  for (const auto& [hmac, ids] : out.by_name) {
    auto got = lists.named(hmac);
    if (!got) return false;
    names.push_back(std::move(*got));
  }
  for (const auto& [target, ids] : out.by_link_target) {
    auto got = lists.links_to(target);
    if (!got) return false;
    targets.push_back(std::move(*got));
  }
  for (const auto& [document, ids] : out.by_document) {
    auto got = lists.attachments_of(document);
    if (!got) return false;
    documents.push_back(std::move(*got));
  }
  if (reach_unknown) out.reach_unknown = true;
  for (const auto& id : *links)
    if (!out.staged.contains(id)) out.links.push_back(id);
  std::size_t i = 0;
  for (auto& [hmac, ids] : out.by_name) unstaged(names[i++], &ids);
  i = 0;
  for (auto& [target, ids] : out.by_link_target) unstaged(targets[i++], &ids);
  i = 0;
  for (auto& [document, ids] : out.by_document) unstaged(documents[i++], &ids);
  return true;
}

// `digests`: whether `before` and `after` are computed (a sort and a hash of the whole tree),
// for a caller that must know them; they are left zero otherwise. Without digests, `index`
// (one that describes the view's base exactly) stands in for the pass over the base.
template <class Base>
NearChanges look_near_changes(CachingTree<LayeredTree<Base, MetaList>>& view,
                              bool digests = true, const NearIndex* index = nullptr) {
  NearChanges out;
  const auto& layered = std::as_const(view).tree();
  const auto& base = layered.base();
  const MetaList& staged = layered.staged();

  for (const auto& v : staged.items()) {
    const base::Uuid id = signed_id(v);
    if (!out.staged.insert(id).second) out.reach_unknown = true;  // the last one is written
    const model::Meta& now = meta_of(v);
    if (const model::SignedMeta* was = base.maybe_find(id)) {
      const model::Meta& m = meta_of(*was);
      if (!same_kind(meta_file_type(m), meta_file_type(now)) || meta_owner(m) != meta_owner(now))
        out.reach_unknown = true;
    } else {
      out.fresh.insert(id);
    }
  }
  for (const auto& id : out.staged) {
    const model::Meta& m = meta_of(*staged.maybe_find(id));
    out.by_name.try_emplace(meta_name(m).hmac);
    if (const auto* link = model::as_link(meta_file_type(m)))
      out.by_link_target.try_emplace(link->target);
    if (const model::AttachmentAccessInfo* att = meta_attachment_of(m))
      out.by_document.try_emplace(att->id);
    out.by_document.try_emplace(id);
  }

  std::vector<const model::Meta*> before;
  auto near = [&](const base::Uuid& id, const model::Meta& m, bool is_staged) {
    const auto* link = model::as_link(meta_file_type(m));
    const model::AttachmentAccessInfo* att = meta_attachment_of(m);
    if (!is_staged && !out.fresh.empty() &&
        (out.fresh.contains(meta_parent(m)) || (link && out.fresh.contains(link->target)) ||
         (att && out.fresh.contains(att->id))))
      out.reach_unknown = true;
    if (link) {
      out.links.push_back(id);
      if (auto it = out.by_link_target.find(link->target); it != out.by_link_target.end())
        it->second.push_back(id);
    }
    if (auto it = out.by_name.find(meta_name(m).hmac); it != out.by_name.end())
      it->second.push_back(id);
    if (att)
      if (auto it = out.by_document.find(att->id); it != out.by_document.end())
        it->second.push_back(id);
  };
  if (index && !digests) {
    near_from_lists(out, NearIndexLists{*index});
    for (const auto& id : out.staged) near(id, meta_of(*staged.maybe_find(id)), true);
    return out;
  }
  if constexpr (answers_terms<Base>()) {
    // The same lists from the base's terms, when every layer of it has them.
    if (!digests && near_from_lists(out, TermLists<TreeOf<Base>>{base})) {
      for (const auto& id : out.staged) near(id, meta_of(*staged.maybe_find(id)), true);
      return out;
    }
  }
  each_file(base, [&](const base::Uuid& id, const model::SignedMeta& v) {
    if (digests) before.push_back(&meta_of(v));
    if (!out.staged.contains(id)) near(id, meta_of(v), false);
  });
  std::vector<const model::Meta*> changed;
  for (const auto& id : out.staged) {
    changed.push_back(&meta_of(*staged.maybe_find(id)));
    near(id, *changed.back(), true);
  }
  if (!digests) return out;
  sort_by_id(before);
  out.before = digest_of_sorted(before);
  // The changed tree: the base's files with the staged ones in their place, still in order.
  sort_by_id(changed);
  std::vector<const model::Meta*> after;
  after.reserve(before.size() + out.fresh.size());
  std::size_t c = 0;
  for (const model::Meta* m : before) {
    while (c < changed.size() && id_before(changed[c], m)) after.push_back(changed[c++]);
    if (c < changed.size() && meta_id(*changed[c]) == meta_id(*m)) {
      after.push_back(changed[c++]);
    } else {
      after.push_back(m);
    }
  }
  while (c < changed.size()) after.push_back(changed[c++]);
  out.after = digest_of_sorted(after);
  return out;
}

}  // namespace detail

template <class T>
NearIndex NearIndex::of(const T& tree) {
  NearIndex out;
  detail::each_file(tree,
                    [&](const base::Uuid& id, const model::SignedMeta& v) { out.add(id, meta_of(v)); });
  return out;
}

namespace detail {

// The digest of the tree as it shows its files.
template <class T>
TreeDigest digest_of_tree(const T& tree) {
  std::vector<const model::Meta*> files;
  each_file(tree,
            [&](const base::Uuid&, const model::SignedMeta& v) { files.push_back(&meta_of(v)); });
  return digest_of_files(files);
}

// Takes part in the name rule: live, not the root, with its parent in the tree.
template <class Tree>
Result<bool> holds_a_name(CachingTree<Tree>& view, const base::Uuid& id) {
  auto deleted = is_deleted(view, id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  const model::SignedMeta* f = view.maybe_find(id);
  if (*deleted || !f) return false;
  const model::Meta& m = meta_of(*f);
  return !is_root(m) && view.maybe_find(meta_parent(m)) != nullptr;
}

// True only when every rule holds for the changed tree, given that the base held them all;
// false means "look at the whole tree", never "invalid".
// `judge_changes`: whether the rules on the staged changes themselves (the root untouched, a
// deleted file unchanged, the user's permission) apply too; a tree received from others is held
// to the rules of its shape alone.
template <class Base>
bool passes_near_changes(CachingTree<LayeredTree<Base, MetaList>>& view, const NearChanges& near,
                         const model::PublicKey& user_key, bool judge_changes = true) {
  if (near.reach_unknown) return false;
  if (judge_changes) {
    const auto staged_ids = view.tree().staged().tree_ids();
    if (!check_root_untouched(view, staged_ids)) return false;
    if (!check_deleted_untouched(view, staged_ids)) return false;
  }

  IdSet reaches_top;
  for (const auto& id : near.staged) {
    const model::SignedMeta* file = view.maybe_find(id);
    if (!file) return false;
    const model::Meta& m = meta_of(*file);
    if (meta_name(m).encrypted_value.value.size() > kMaxEncryptedNameBytes) return false;
    const model::SignedMeta* parent = view.maybe_find(meta_parent(m));
    // Orphans: the same exemptions as the whole rule.
    if (!parent) {
      const model::AttachmentAccessInfo* att = meta_attachment_of(m);
      bool received = false;
      for (const auto& e : meta_user_access_keys(m))
        if (e.encrypted_for == user_key) received = true;
      if (!(att && view.maybe_find(att->id)) && !meta_is_deleted(m) && !received) return false;
    }
    if (parent && !model::is_folder(meta_file_type(meta_of(*parent)))) return false;
    auto deleted = is_deleted(view, id);
    if (!deleted) return false;
    if (!*deleted && parent && meta_owner(meta_of(*parent)) != meta_owner(m)) return false;

    // A new loop of parents passes through a changed file: walk up from each one, as far as a
    // file an earlier walk already saw end well (so a chain of changed files costs one walk).
    {
      IdSet walk{id};
      base::Uuid at = id;
      const model::Meta* f = &m;
      while (!is_root(*f) && !reaches_top.contains(at)) {
        const model::SignedMeta* up = view.maybe_find(meta_parent(*f));
        if (!up) {
          if (!missing_parent_explained(view, *f)) return false;
          break;
        }
        at = meta_parent(*f);
        if (!walk.insert(at).second) return false;
        f = &meta_of(*up);
      }
      reaches_top.insert(walk.begin(), walk.end());
    }

    // One name HMAC for one live file with a parent, across the tree.
    auto named = holds_a_name(view, id);
    if (!named) return false;
    if (*named) {
      for (const auto& other : near.by_name.at(meta_name(m).hmac)) {
        if (other == id) continue;
        auto takes_part = holds_a_name(view, other);
        if (!takes_part || *takes_part) return false;
      }
    }

    if (const auto* link = model::as_link(meta_file_type(m))) {
      const model::SignedMeta* target = view.maybe_find(link->target);
      if (!*deleted && !target) return false;                                     // broken
      if (!*deleted && target && meta_owner(meta_of(*target)) == meta_owner(m))
        return false;  // owned
      if (!*deleted) {
        for (const auto& other : near.by_link_target.at(link->target)) {
          if (other == id) continue;
          auto other_deleted = is_deleted(view, other);
          if (!other_deleted || !*other_deleted) return false;  // a second live link
        }
      }
    }
  }

  // A link is shared, or under something shared, only where a changed file is the link or
  // above it: the other links keep the chains the base passed with.
  for (const auto& l : near.links) {
    bool touched = near.staged.contains(l);
    std::vector<base::Uuid> chain{l};
    const model::Meta* f = &meta_of(*view.maybe_find(l));
    while (!is_root(*f)) {
      const model::SignedMeta* up = view.maybe_find(meta_parent(*f));
      if (!up || std::find(chain.begin(), chain.end(), meta_parent(*f)) != chain.end()) break;
      chain.push_back(meta_parent(*f));
      touched = touched || near.staged.contains(meta_parent(*f));
      f = &meta_of(*up);
    }
    if (!touched) continue;
    for (const auto& c : chain)
      if (holds_share_record(meta_of(*view.maybe_find(c)))) return false;
  }

  // Attachments folders of every document a changed file is, or names.
  for (const auto& [document, folders] : near.by_document) {
    std::size_t live_beside = 0;
    for (const auto& fid : folders) {
      const model::SignedMeta* folder = view.maybe_find(fid);
      if (!folder) return false;
      const model::SignedMeta* doc = view.maybe_find(document);
      if (!doc) {
        if (std::as_const(view.tree()).base().maybe_find(fid)) continue;
        return false;
      }
      const model::Meta& fm = meta_of(*folder);
      const model::Meta& dm = meta_of(*doc);
      if (!model::is_folder(meta_file_type(fm)) || !model::is_document(meta_file_type(dm)))
        return false;
      auto folder_deleted = is_deleted(view, fid);
      if (!folder_deleted) return false;
      if (*folder_deleted) continue;
      auto document_deleted = is_deleted(view, document);
      if (!document_deleted) return false;
      if (*document_deleted) continue;
      if (meta_parent(fm) != meta_parent(dm)) return false;
      if (++live_beside > 1) return false;
    }
  }

  return !judge_changes || static_cast<bool>(check_changes_permitted(view, user_key));
}

}  // namespace detail

}  // namespace ks::tree
