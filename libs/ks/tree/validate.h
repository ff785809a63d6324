#pragma once
// The rules every file tree must satisfy before it is written or accepted, tested in a fixed
// order; the first broken one is reported. A tree to validate is a layered tree: the base holds
// what is already accepted, the staged layer the changes under test.
//
//   ValidateAndCommit commit;                        // the commit step of the service edits
//   stage_rename(local, id, "new name", keychain, commit);
//
//   auto view = CachingTree(stage(CoreTree(&stored), MetaList(changes)));
//   if (auto ok = validate(view, owner_key); !ok) ...   // any owner's tree, e.g. on a server
//
// `user_key` is the account on whose behalf the tree is judged: it decides which missing parents
// are expected (shares it received) and what access the changes need.
#include <optional>
#include <utility>
#include <vector>

#include "ks/model/errors.h"
#include "ks/model/file_diff.h"
#include "ks/model/validation_failure.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/validate_attachments.h"
#include "ks/tree/validate_changes.h"
#include "ks/tree/validate_known.h"
#include "ks/tree/validate_links.h"
#include "ks/tree/validate_structure.h"

namespace ks::tree {

namespace detail {
// The staged layer may touch the root only by signing it again unchanged; nothing else may
// claim to be a root.
template <class Base, class Staged>
Result<void> check_root_untouched(CachingTree<LayeredTree<Base, Staged>>& tree,
                                  const std::vector<base::Uuid>& staged_ids) {
  const auto& layered = tree.tree();
  for (const auto& id : staged_ids) {
    const model::SignedMeta* in_base = layered.base().maybe_find(id);
    if (in_base && is_root(meta_of(*in_base))) {
      const model::SignedMeta* staged = layered.staged().maybe_find(id);
      if (!staged || !(meta_of(*staged) == meta_of(*in_base)))
        return fail(KsErrTag::RootModificationInvalid);
      continue;
    }
    const model::SignedMeta* now = tree.maybe_find(id);
    if (!now) return fail(KsErrTag::FileNonexistent);
    if (is_root(meta_of(*now))) return fail(KsErrKind::validation(ValidationFailure::cycle({id})));
  }
  return {};
}

// A file deleted before the change stays as it was; one the change deletes may change nothing
// else (a rename inside a folder the same change deletes counts).
template <class Base, class Staged>
Result<void> check_deleted_untouched(CachingTree<LayeredTree<Base, Staged>>& tree,
                                     const std::vector<base::Uuid>& staged_ids) {
  const auto& base = std::as_const(tree.tree()).base();
  for (const auto& id : staged_ids) {
    const model::SignedMeta* in_base = base.maybe_find(id);
    if (in_base) {
      // Its own cache each time: the validated tree's answers describe the changed tree.
      CachingTree<const TreeOf<Base>&> base_alone(base);
      auto was_deleted = is_deleted(base_alone, id);
      if (!was_deleted) return std::unexpected(std::move(was_deleted.error()));
      if (*was_deleted)
        return fail(KsErrKind::validation(ValidationFailure::deleted_file_updated(id)));
    }
    auto deleted = is_deleted(tree, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (!*deleted || !in_base) continue;
    const model::SignedMeta* now = tree.maybe_find(id);
    if (!now) return fail(KsErrTag::FileNonexistent);
    model::FileDiff d{*in_base, *now};
    for (model::FileChange c : d.diff())
      if (c != model::FileChange::Deleted)
        return fail(KsErrKind::validation(ValidationFailure::deleted_file_updated(id)));
  }
  return {};
}

template <FileTree T>
Result<void> check_name_lengths(const T& tree) {
  auto files = all_files(tree);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const model::SignedMeta* f : *files) {
    const model::Meta& m = meta_of(*f);
    if (meta_name(m).encrypted_value.value.size() > kMaxEncryptedNameBytes)
      return fail(KsErrKind::validation(ValidationFailure::file_name_too_long(meta_id(m))));
  }
  return {};
}

// A parent outside the tree is expected for an attachments folder whose document we hold, for a
// file deleted by its own flag, and for the top of a share the user received (even withdrawn).
template <FileTree T>
Result<void> check_orphans(const T& tree, const model::PublicKey& user_key) {
  for (const auto& id : tree.tree_ids()) {
    const model::SignedMeta* file = tree.maybe_find(id);
    if (!file) continue;
    const model::Meta& m = meta_of(*file);
    if (tree.maybe_find(meta_parent(m))) continue;
    const model::AttachmentAccessInfo* att = meta_attachment_of(m);
    if (att && tree.maybe_find(att->id)) continue;
    if (meta_is_deleted(m)) continue;
    bool received = false;
    for (const auto& e : meta_user_access_keys(m))
      if (e.encrypted_for == user_key) received = true;
    if (!received) return fail(KsErrKind::validation(ValidationFailure::orphan(id)));
  }
  return {};
}

// Reports the parent, which is what is wrong; deleted files count too.
template <FileTree T>
Result<void> check_only_folders_have_children(const T& tree) {
  auto files = all_files(tree);
  if (!files) return std::unexpected(std::move(files.error()));
  for (const model::SignedMeta* f : *files) {
    const model::SignedMeta* parent = tree.maybe_find(meta_parent(meta_of(*f)));
    if (!parent) continue;
    const model::Meta& p = meta_of(*parent);
    if (!model::is_folder(meta_file_type(p)))
      return fail(KsErrKind::validation(ValidationFailure::non_folder_with_children(meta_id(p))));
  }
  return {};
}

template <class Tree>
Result<void> check_owners_match(CachingTree<Tree>& tree) {
  for (const auto& id : tree.tree_ids()) {
    auto deleted = is_deleted(tree, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) continue;
    const model::SignedMeta* file = tree.maybe_find(id);
    if (!file) return fail(KsErrTag::FileNonexistent);
    const model::SignedMeta* parent = tree.maybe_find(meta_parent(meta_of(*file)));
    if (!parent) continue;
    if (meta_owner(meta_of(*parent)) != meta_owner(meta_of(*file)))
      return fail(KsErrKind::validation(ValidationFailure::file_with_different_owner_parent(id)));
  }
  return {};
}
}  // namespace detail

// The rules of a tree's shape alone, in the order `validate` tests them: not the rules on the
// staged files against the base, nor the permission check. What a tree assembled from other
// people's records must keep. The rules on links between two owners' trees (a link broken, to
// its own owner's file, or doubled) can be broken by two owners' changes that are each sound,
// and the sync merge mends them: `cross_owner_links` leaves them out when false.
template <class Base, class Staged>
Result<void> validate_shape(CachingTree<LayeredTree<Base, Staged>>& tree,
                            const model::PublicKey& user_key, bool cross_owner_links) {
  if (auto r = tree::detail::check_name_lengths(tree); !r) return r;
  if (auto r = tree::detail::check_orphans(tree, user_key); !r) return r;
  if (auto r = tree::detail::check_only_folders_have_children(tree); !r) return r;
  if (auto r = tree::detail::check_owners_match(tree); !r) return r;
  if (auto r = check_cycles(tree); !r) return r;
  if (auto r = check_path_conflicts(tree); !r) return r;
  if (auto r = check_shared_links(tree); !r) return r;
  if (cross_owner_links) {
    if (auto r = check_duplicate_links(tree); !r) return r;
    if (auto r = check_broken_links(tree); !r) return r;
    if (auto r = check_owned_links(tree); !r) return r;
  }
  if (auto r = check_attachments_folders(tree); !r) return r;
  return {};
}

// Changes nothing but the tree's caches. The staged files are tested against the base first,
// then the shape of the whole tree (accepted files included: an already broken tree fails
// whatever is staged on it), then the structural, link, attachments and permission checks.
template <class Base, class Staged>
Result<void> validate(CachingTree<LayeredTree<Base, Staged>>& tree,
                      const model::PublicKey& user_key) {
  const auto staged_ids = tree.tree().staged().tree_ids();
  if (auto r = tree::detail::check_root_untouched(tree, staged_ids); !r) return r;
  if (auto r = tree::detail::check_deleted_untouched(tree, staged_ids); !r) return r;
  if (auto r = validate_shape(tree, user_key, true); !r) return r;
  if (auto r = check_changes_permitted(tree, user_key); !r) return r;
  return {};
}

// Validates `tree` with `changes` staged over it, without writing anything.
template <FileTree Tree>
Result<void> validate_changes(const Tree& tree, std::vector<model::SignedMeta> changes,
                              const model::PublicKey& user_key) {
  CachingTree<LayeredTree<const Tree&, MetaList>> view(
      LayeredTree<const Tree&, MetaList>(tree, MetaList(std::move(changes))));
  return validate_over_known(view, user_key);
}

namespace detail {
// The writes go in list order, so an id given twice ends with its last value, while a lookup in
// the list finds the first: validating the list as given could pass a tree other than the one
// written. Each id keeps the place of its first value and takes its last.
inline std::vector<model::SignedMeta> last_value_of_each_id(
    std::vector<model::SignedMeta> changes) {
  IdMap<std::size_t> first;
  bool twice = false;
  for (std::size_t i = 0; i < changes.size(); ++i)
    twice = !first.try_emplace(signed_id(changes[i]), i).second || twice;
  if (!twice) return changes;
  std::vector<model::SignedMeta> out;
  out.reserve(first.size());
  IdMap<std::size_t> at;
  for (auto& c : changes) {
    const base::Uuid id = signed_id(c);
    if (auto it = at.find(id); it != at.end()) {
      out[it->second] = std::move(c);
    } else {
      at.emplace(id, out.size());
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Whether no id is staged twice: only then is the digest of the view the digest of what a commit
// of the staged layer leaves.
template <class Base>
bool each_id_staged_once(CachingTree<LayeredTree<Base, MetaList>>& view) {
  IdSet ids;
  for (const auto& v : view.tree().staged().items()) ids.insert(signed_id(v));
  return ids.size() == view.tree().staged().size();
}
}  // namespace detail

// The whole validation's answer, found near the changes when the base is a tree known valid.
// `after` receives the digest of the changed tree when it passed and it is what a commit of the
// staged layer leaves (no id staged twice).
template <class Base>
Result<void> validate_over_known(CachingTree<LayeredTree<Base, MetaList>>& view,
                                 const model::PublicKey& user_key,
                                 std::optional<TreeDigest>* after = nullptr) {
  const bool once = tree::detail::each_id_staged_once(view);
  // The first validation of a process knows no tree: it pays for the whole check and for the
  // digest that lets the next one be cheap, and for nothing more.
  if (!knows_trees_of(user_key)) {
    count_validation(false);
    if (auto r = validate(view, user_key); !r) return r;
    if (after && once) *after = tree::detail::digest_of_tree(std::as_const(view));
    return {};
  }
  const auto near = tree::detail::look_near_changes(view);
  const bool decided_near = is_known_valid(near.before, user_key) &&
                            tree::detail::passes_near_changes(view, near, user_key);
  count_validation(decided_near);
  if (!decided_near) {
    if (auto r = validate(view, user_key); !r) return r;
  }
  if (after && once) *after = near.after;
  return {};
}

// Whether every rule holds near the changes staged in `view`, judged as if the base kept them
// all: no rule breaks at a changed file or at what it touches, and the user may make every
// change. For a judge of one user's changes over records others made, which must answer for the
// changes and never for the rest of the tree. False means "look at the whole tree", never
// "invalid".
template <class Base>
bool passes_near_its_changes(CachingTree<LayeredTree<Base, MetaList>>& view,
                             const model::PublicKey& user_key) {
  const auto near = tree::detail::look_near_changes(view, false);
  return tree::detail::passes_near_changes(view, near, user_key);
}

// As validate_over_known, over a base its caller vouches for: a tree that passed validation for
// `user_key`, such as the one the caller's own last validated commit left when nothing has
// written since. No digest of the whole tree is computed, unless `after` asks for the changed
// tree's (to remember it for whoever validates next).
// `index`, when given, describes the base exactly and spares the pass over it.
template <class Base>
Result<void> validate_over_vouched(CachingTree<LayeredTree<Base, MetaList>>& view,
                                   const model::PublicKey& user_key,
                                   std::optional<TreeDigest>* after = nullptr,
                                   const NearIndex* index = nullptr) {
  const bool once = tree::detail::each_id_staged_once(view);
  const bool digests = after && once;
  const auto near = tree::detail::look_near_changes(view, digests, index);
  const bool decided_near = tree::detail::passes_near_changes(view, near, user_key);
  count_validation(decided_near);
  if (!decided_near) {
    if (auto r = validate(view, user_key); !r) return r;
  }
  if (digests) *after = near.after;
  return {};
}

// Whether a tree of records received from others keeps the rules of its shape, decided near the
// staged records when the base is known valid. A tree that keeps every rule is remembered as
// valid, so that a merge over it is examined near its own changes. A rule on links between two
// owners' trees alone failing is no failure here: two owners' sound changes can break it, and
// the merge mends it.
template <class Base>
Result<void> validate_received_shape(CachingTree<LayeredTree<Base, MetaList>>& view,
                                     const model::PublicKey& user_key) {
  if (knows_trees_of(user_key)) {
    const auto near = tree::detail::look_near_changes(view);
    if (is_known_valid(near.before, user_key) &&
        tree::detail::passes_near_changes(view, near, user_key, false)) {
      remember_valid(near.after, user_key);
      return {};
    }
  }
  auto whole = validate_shape(view, user_key, true);
  if (whole) {
    remember_valid(tree::detail::digest_of_tree(std::as_const(view)), user_key);
    return {};
  }
  const ValidationFailure* f = whole.error().kind().validation_failure();
  const bool between_owners =
      f && (f->tag() == ValidationFailure::BrokenLink || f->tag() == ValidationFailure::OwnedLink ||
            f->tag() == ValidationFailure::DuplicateLink);
  if (!between_owners) return whole;
  return validate_shape(view, user_key, false);
}

// Validates the local view with the changes staged over it and, only when every rule holds,
// writes them into it in order; on failure nothing is written. The caller's caches are emptied
// after a write. The tree left behind is remembered as valid, so that the next change over it
// is examined near itself only: by its digest, or by `known` when the caller keeps one (a base
// it vouches for costs no digest of the whole tree, and none is made of the tree it leaves).
template <class Tree>
Result<void> validate_and_commit_list(CachingTree<Tree>& local,
                                      std::vector<model::SignedMeta> changes,
                                      const model::PublicKey& user_key,
                                      KnownValidTree* known = nullptr) {
  // Fresh caches: nothing the caller cached describes the changed tree.
  CachingTree<LayeredTree<CachingTree<Tree>&, MetaList>> view(
      LayeredTree<CachingTree<Tree>&, MetaList>(
          local, MetaList(tree::detail::last_value_of_each_id(std::move(changes)))));
  const bool vouched = known && known->user == user_key;
  NearIndex* index = known ? known->index : nullptr;
  std::optional<TreeDigest> after;
  if (auto ok = vouched ? validate_over_vouched(view, user_key, nullptr, index)
                        : validate_over_known(view, user_key, &after);
      !ok)
    return ok;
  if (known) known->user.reset();
  auto [base, staged] = std::move(view).take().take();
  std::vector<base::Uuid> ids;
  if (index) {
    for (const auto& v : staged.items()) {
      ids.push_back(signed_id(v));
      if (const model::SignedMeta* was = std::as_const(base).maybe_find(ids.back()))
        index->remove(ids.back(), meta_of(*was));
    }
  }
  auto written = base.staged_insert_all(std::move(staged).take());
  if (!written) return written;
  for (const auto& id : ids)
    if (const model::SignedMeta* now = std::as_const(base).maybe_find(id))
      index->add(id, meta_of(*now));
  if (after) remember_valid(*after, user_key);
  if (known) known->user = user_key;
  return written;
}

template <class Tree>
Result<void> validate_and_commit(CachingTree<Tree>& local, model::SignedMeta change,
                                 const model::PublicKey& user_key) {
  std::vector<model::SignedMeta> one;
  one.push_back(std::move(change));
  return validate_and_commit_list(local, std::move(one), user_key);
}

// The commit step of the service edits (edits.h): the same call as CommitWithoutValidation.
// `known`, when given, is what the caller knows of the tree the edits are staged on, kept up to
// date by every commit through it (copies of the step share it).
struct ValidateAndCommit {
  KnownValidTree* known = nullptr;
  template <class Tree>
  Result<void> operator()(CachingTree<Tree>& tree, std::vector<model::SignedMeta> changes,
                          const model::PublicKey& user_key) const {
    return validate_and_commit_list(tree, std::move(changes), user_key, known);
  }
};

}  // namespace ks::tree
