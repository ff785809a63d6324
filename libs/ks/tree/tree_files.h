#pragma once
// File records and paths over the local view. A file that a live link points to is shown where
// the link is: under the link's name and parent, with its own id, type, owner, shares and size.
//
//   auto f = to_file(tree, keychain, id, usernames);        // usernames: public key -> name table
//   auto p = path_of(tree, id, keychain);                    // "/a/b/c.md", folders end in "/"
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks/model/errors.h"
#include "ks/model/names.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/file.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/tree_shape.h"

namespace ks::tree {

inline constexpr std::string_view kUnknownUser = "<unknown>";

// The user-name table (CoreV5.usernames or anything with its lookup).
template <class U>
concept UsernameLookup = requires(const U& u, const model::PublicKey& k) {
  { u.get(k) } -> std::same_as<const std::string*>;
};

inline std::string username_of(const auto& usernames, const model::PublicKey& key) {
  const std::string* n = usernames.get(key);
  return n ? *n : std::string(kUnknownUser);
}

inline std::uint64_t size_with_allowance(const model::Meta& m) {
  const auto& s = meta_doc_size(m);
  return s ? *s + kFileSizeAllowance : kFileSizeAllowance;
}

// With `index`, an index of `tree` as it stands (near_index.h), the link is found there instead of
// in a pass over the whole tree.
template <class Tree, KeychainLike K, UsernameLookup U>
Result<File> to_file(CachingTree<Tree>& tree, K& keychain, const base::Uuid& id,
                     const U& usernames, const NearIndex* index = nullptr) {
  auto account = keychain.cached_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto own = keychain.cached_public_key();
  if (!own) return std::unexpected(std::move(own.error()));
  if (!tree.maybe_find(id)) return fail(KsErrTag::FileNonexistent);
  auto link = index ? linked_by(tree, *index, id) : linked_by(tree, id);
  if (!link) return std::unexpected(std::move(link.error()));
  base::Uuid shown = link->value_or(id);
  auto name = file_name(tree, shown, keychain);
  if (!name) return std::unexpected(std::move(name.error()));
  const model::SignedMeta* shown_meta = tree.maybe_find(shown);
  if (!shown_meta) return fail(KsErrTag::FileNonexistent);
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  const model::Meta& m = meta_of(*file);

  auto share_name = [&](const model::PublicKey& k) {
    return k == *own ? (*account)->username : username_of(usernames, k);
  };
  File out;
  out.id = id;
  out.parent = meta_parent(meta_of(*shown_meta));
  out.name = std::move(*name);
  out.file_type = meta_file_type(m);
  out.last_modified = static_cast<std::uint64_t>(file->timestamped_value.timestamp);
  out.last_modified_by = username_of(usernames, file->public_key);
  out.owner = username_of(usernames, meta_owner(m));
  for (const auto& e : meta_user_access_keys(m)) {
    if (e.encrypted_by == e.encrypted_for || e.encrypted_for == meta_owner(m) || e.deleted ||
        e.mode == model::UserAccessMode::Owner)
      continue;
    out.shares.push_back(
        Share{e.mode == model::UserAccessMode::Read ? ShareMode::Read : ShareMode::Write,
              share_name(e.encrypted_by), share_name(e.encrypted_for)});
  }
  out.size_bytes = size_with_allowance(m);
  return out;
}

// Links are listed as their targets; deleted files and files in a share not yet accepted are
// left out.
template <class Tree>
Result<bool> is_hidden_in_listing(CachingTree<Tree>& tree, const base::Uuid& id) {
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  if (model::as_link(meta_file_type(meta_of(*file)))) return true;
  auto deleted = is_deleted(tree, id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (*deleted) return true;
  return in_pending_share(tree, id);
}

// In the order of `ids` (a list or a set); with `last`, that id comes after the rest.
template <class Tree, KeychainLike K, UsernameLookup U, class Ids>
Result<std::vector<File>> to_files(CachingTree<Tree>& tree, K& keychain, const Ids& ids,
                                   const U& usernames, bool hide_unreachable,
                                   std::optional<base::Uuid> last = std::nullopt) {
  std::vector<File> out;
  auto one = [&](const base::Uuid& id) -> Result<void> {
    if (hide_unreachable) {
      auto hidden = is_hidden_in_listing(tree, id);
      if (!hidden) return std::unexpected(std::move(hidden.error()));
      if (*hidden) return {};
    }
    auto f = to_file(tree, keychain, id, usernames);
    if (!f) return std::unexpected(std::move(f.error()));
    out.push_back(std::move(*f));
    return {};
  };
  for (const auto& id : ids)
    if (auto r = one(id); !r) return std::unexpected(std::move(r.error()));
  if (last)
    if (auto r = one(*last); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// "/" for the root, a trailing "/" for folders and links to folders; read through links.
// A chain that leaves the tree (a share not linked) fails with FileParentNonexistent, and so
// does one that comes back to a file it passed.
//
// The path of every folder met on the way is kept in the caching tree, so the walk up stops at
// the first folder already known: the paths of a whole listing cost one step per folder, and a
// path is built front to back, never by copying what it holds so far at each step.
template <class Tree, KeychainLike K>
Result<std::string> path_of(CachingTree<Tree>& tree, const base::Uuid& id, K& keychain) {
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  const model::Meta& m = meta_of(*file);
  if (is_root(m)) return std::string("/");
  bool folder_like = false;
  if (model::is_folder(meta_file_type(m))) {
    folder_like = true;
  } else if (const auto* link = model::as_link(meta_file_type(m))) {
    const model::SignedMeta* target = tree.maybe_find(link->target);
    if (!target) return fail(KsErrTag::FileNonexistent);
    folder_like = model::is_folder(meta_file_type(meta_of(*target)));
  }
  auto& memo = tree.caches().folder_paths;
  if (auto it = memo.find(id); it != memo.end()) return it->second;
  // (file, its name) from `id` up to the first folder whose path is known; `prefix` is that path.
  std::vector<std::pair<base::Uuid, std::string>> chain;
  std::string prefix;
  base::Uuid current = id;
  IdSet passed;
  for (;;) {
    if (!chain.empty()) {
      if (auto it = memo.find(current); it != memo.end()) {
        prefix = it->second;
        break;
      }
    }
    auto link = linked_by(tree, current);
    if (!link) return std::unexpected(std::move(link.error()));
    base::Uuid shown = link->value_or(current);
    const model::SignedMeta* s = tree.maybe_find(shown);
    if (!s) return fail(KsErrTag::FileNonexistent);
    const model::Meta& sm = meta_of(*s);
    if (!tree.maybe_find(meta_parent(sm))) return fail(KsErrTag::FileParentNonexistent);
    if (is_root(sm)) {
      prefix = "/";
      break;
    }
    if (!passed.insert(shown).second) return fail(KsErrTag::FileParentNonexistent);
    base::Uuid next = meta_parent(sm);
    auto name = file_name(tree, shown, keychain);
    if (!name) return std::unexpected(std::move(name.error()));
    chain.emplace_back(current, std::move(*name));
    current = next;
  }
  if (chain.empty()) return std::string(folder_like ? "/" : "");
  std::string path = std::move(prefix);
  for (std::size_t i = chain.size(); i-- > 1;) {
    path += chain[i].second;
    path += '/';
    memo.insert_or_assign(chain[i].first, path);
  }
  path += chain[0].second;
  if (folder_like) path += '/';
  if (model::is_folder(meta_file_type(m))) memo.insert_or_assign(id, path);
  return path;
}

namespace detail {
// The live child of `folder` shown under `name` (a link's name stands for its target). A child
// that a link placed in another folder points at is shown there, as the listing shows it
// (path_of), and is no child of this folder by any name: a path must name the file the listing
// shows at it, or a write through that path would replace another document's text.
template <class Tree, KeychainLike K>
Result<std::optional<base::Uuid>> child_named(CachingTree<Tree>& tree, const base::Uuid& folder,
                                              std::string_view name, K& keychain) {
  auto kids = children(tree, folder);
  if (!kids) return std::unexpected(std::move(kids.error()));
  for (const auto& c : *kids) {
    auto deleted = is_deleted(tree, c);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) continue;
    auto link = linked_by(tree, c);
    if (!link) return std::unexpected(std::move(link.error()));
    if (*link) {
      const model::SignedMeta* l = tree.maybe_find(**link);
      if (!l) return fail(KsErrTag::FileNonexistent);
      if (meta_parent(meta_of(*l)) != folder) continue;
    }
    auto n = file_name(tree, link->value_or(c), keychain);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == name) return std::optional(c);
  }
  return std::optional<base::Uuid>{};
}
}  // namespace detail

// Empty pieces are ignored here ("//a" is "/a"); a last piece naming a link gives its target.
template <class Tree, KeychainLike K>
Result<base::Uuid> find_by_path(CachingTree<Tree>& tree, std::string_view path,
                                const base::Uuid& root, K& keychain) {
  base::Uuid current = root;
  for (auto piece : model::path_components(path)) {
    const model::SignedMeta* cur = tree.maybe_find(current);
    if (!cur) return fail(KsErrTag::FileNonexistent);
    base::Uuid folder = current;
    if (const auto* link = model::as_link(meta_file_type(meta_of(*cur)))) folder = link->target;
    auto child = tree::detail::child_named(tree, folder, piece, keychain);
    if (!child) return std::unexpected(std::move(child.error()));
    if (!*child) return fail(KsErrTag::FileNonexistent);
    const model::SignedMeta* c = tree.maybe_find(**child);
    if (!c) return fail(KsErrTag::FileNonexistent);
    const auto* link = model::as_link(meta_file_type(meta_of(*c)));
    current = link ? link->target : **child;
  }
  return current;
}

template <class Tree, KeychainLike K>
Result<std::vector<std::pair<base::Uuid, std::string>>> list_paths_tree(
    CachingTree<Tree>& tree, std::optional<PathFilter> filter, K& keychain) {
  auto ids = tree.tree_ids();
  if (filter) {
    if (*filter == PathFilter::LeafNodesOnly) {
      IdSet parents;
      for (const auto& id : ids) {
        const model::SignedMeta* f = tree.maybe_find(id);
        if (!f) return fail(KsErrTag::FileNonexistent);
        parents.insert(meta_parent(meta_of(*f)));
      }
      std::erase_if(ids, [&](const base::Uuid& id) { return parents.contains(id); });
    } else {
      std::vector<base::Uuid> kept;
      for (const auto& id : ids) {
        const model::SignedMeta* f = tree.maybe_find(id);
        if (!f) return fail(KsErrTag::FileNonexistent);
        const model::FileType& t = meta_file_type(meta_of(*f));
        if (*filter == PathFilter::DocumentsOnly ? model::is_document(t) : model::is_folder(t))
          kept.push_back(id);
      }
      ids = std::move(kept);
    }
  }
  std::vector<std::pair<base::Uuid, std::string>> out;
  for (const auto& id : ids) {
    auto hidden = is_hidden_in_listing(tree, id);
    if (!hidden) return std::unexpected(std::move(hidden.error()));
    if (*hidden) continue;
    auto p = path_of(tree, id, keychain);
    if (!p) return std::unexpected(std::move(p.error()));
    out.emplace_back(id, std::move(*p));
  }
  return out;
}

// Folder id -> the ids of every record below it, following `parent` through the records. The
// walk stops at the root, at a parent outside the list, and on a parent met before.
IdMap<std::vector<base::Uuid>> descendants_index(const std::vector<File>& files);

}  // namespace ks::tree
