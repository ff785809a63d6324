#pragma once
// Whether the validating user may make every staged change. Access is always judged on the tree
// as it stood before the changes (the base), so a change never grants itself the access it needs.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ks/model/errors.h"
#include "ks/model/file_diff.h"
#include "ks/model/validation_failure.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_access.h"

namespace ks::tree {

namespace detail {
inline bool allows_change(const std::optional<model::UserAccessMode>& mode) {
  return mode && (*mode == model::UserAccessMode::Write || *mode == model::UserAccessMode::Owner);
}

template <FileTree T>
Result<bool> writable(const T& base, const model::PublicKey& user, const base::Uuid& id) {
  auto mode = access_mode(base, user, id);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return allows_change(*mode);
}

// What the checks below ask of the user's access to one file of the base; the plain check
// answers with `access_mode` over the base.
template <class F>
concept AccessOf = requires(F& f, const base::Uuid& id) {
  { f(id) } -> std::same_as<Result<std::optional<model::UserAccessMode>>>;
};

template <AccessOf Access>
Result<bool> writable_by(Access& access, const base::Uuid& id) {
  auto mode = access(id);
  if (!mode) return std::unexpected(std::move(mode.error()));
  return allows_change(*mode);
}

// A folder that the change set itself creates needs no access; one missing from the tree is
// treated as one the user may not write.
template <FileTree Whole, AccessOf Access>
Result<void> require_writable_folder(const Whole& whole, Access& access, const base::Uuid& folder,
                                     const IdSet* exempt) {
  if (exempt && exempt->contains(folder)) return {};
  if (!whole.maybe_find(folder)) return fail(KsErrTag::InsufficientPermission);
  auto ok = writable_by(access, folder);
  if (!ok) return std::unexpected(std::move(ok.error()));
  if (!*ok) return fail(KsErrTag::InsufficientPermission);
  return {};
}

inline bool shares_with_owner_or_self(const model::UserAccessInfo& e, const model::Meta& m) {
  return !e.deleted && e.mode != model::UserAccessMode::Owner &&
         (e.encrypted_for == meta_owner(m) || e.encrypted_for == e.encrypted_by);
}
}  // namespace detail

// What the self-share rule refuses of a new entry. Of a change made here, one that names the
// file's owner or its own sharer. A record received from the server may carry a share and later
// moves that gave the file to the grantee (or took it away and back), each sound when it was
// made, so of such a record only an entry naming its own sharer is refused.
enum class SharesWithOwner : std::uint8_t { Refused, MaybeCarried };

namespace detail {
inline bool breaks_self_share(const model::UserAccessInfo& e, const model::Meta& now,
                              SharesWithOwner owner) {
  if (!shares_with_owner_or_self(e, now)) return false;
  return owner == SharesWithOwner::Refused || e.encrypted_for == e.encrypted_by;
}

// Changed grants need Write or Owner on the file, except that a user may withdraw their own.
// An entry dropped from the list (rather than marked deleted) counts as a change.
template <AccessOf Access>
Result<void> check_grant_changes(Access& access_of, const model::PublicKey& user,
                                 const model::Meta& old, const model::Meta& now) {
  using Pair = std::pair<model::PublicKey, model::PublicKey>;
  std::map<Pair, std::pair<model::UserAccessMode, bool>> before;
  for (const auto& e : meta_user_access_keys(old))
    before.insert_or_assign(Pair{e.encrypted_by, e.encrypted_for}, std::pair{e.mode, e.deleted});
  auto access = access_of(meta_id(now));
  if (!access) return std::unexpected(std::move(access.error()));
  const bool may_change = allows_change(*access);
  std::set<Pair> seen;
  for (const auto& e : meta_user_access_keys(now)) {
    Pair pair{e.encrypted_by, e.encrypted_for};
    seen.insert(pair);
    auto it = before.find(pair);
    if (it != before.end() && it->second == std::pair{e.mode, e.deleted}) continue;
    if (it != before.end() && e.encrypted_for == user && it->second.first == e.mode && e.deleted)
      continue;
    if (!may_change) return fail(KsErrTag::InsufficientPermission);
  }
  for (const auto& [pair, _] : before)
    if (!seen.contains(pair) && !may_change) return fail(KsErrTag::InsufficientPermission);
  return {};
}
}  // namespace detail

// The same rules with the user's access to each file of the base answered by `access`: for a
// judge that knows of grants and owners beyond what the base itself holds.
template <class Base, class Staged, detail::AccessOf Access>
Result<void> check_changes_permitted_by(CachingTree<LayeredTree<Base, Staged>>& tree,
                                        const model::PublicKey& user, Access& access,
                                        SharesWithOwner owner = SharesWithOwner::Refused) {
  const auto& layered = tree.tree();
  const auto& base = layered.base();
  const auto& staged = layered.staged();
  const auto staged_ids = staged.tree_ids();
  IdSet fresh;
  for (const auto& id : staged_ids)
    if (!base.maybe_find(id)) fresh.insert(id);

  // Every diff is found before any is judged, so a lookup failure wins over a permission one.
  // Each is the pair of records where the trees hold them: nothing below writes to the trees,
  // and copies of both sides of every staged file held a first sync's tree twice more.
  struct Diff {
    const model::SignedMeta* old;
    const model::SignedMeta* new_;
  };
  std::vector<Diff> diffs;
  diffs.reserve(staged_ids.size());
  for (const auto& id : staged_ids) {
    const model::SignedMeta* now = staged.maybe_find(id);
    if (!now) return fail(KsErrTag::FileNonexistent);
    diffs.push_back(Diff{base.maybe_find(id), now});
  }

  for (const auto& d : diffs) {
    const model::Meta& now = meta_of(*d.new_);
    const model::Meta* old = d.old ? &meta_of(*d.old) : nullptr;
    const base::Uuid id = meta_id(now);

    if (!old) {
      if (const model::AttachmentAccessInfo* att = meta_attachment_of(now);
          att && !fresh.contains(att->id)) {
        if (!base.maybe_find(att->id)) return fail(KsErrTag::InsufficientPermission);
        auto ok = tree::detail::writable_by(access, att->id);
        if (!ok) return std::unexpected(std::move(ok.error()));
        if (!*ok) return fail(KsErrTag::InsufficientPermission);
      }
    }

    for (const auto& e : meta_user_access_keys(now)) {
      if (old) {
        const auto& before = meta_user_access_keys(*old);
        if (std::find(before.begin(), before.end(), e) != before.end()) continue;
      }
      if (tree::detail::breaks_self_share(e, now, owner))
        return fail(KsErrKind::validation(ValidationFailure::self_share(id)));
    }

    // A file of the user's own may leave a folder the tree no longer has at all (a server that
    // lost it), renamed for where it goes: there is nobody left to ask, and staying would leave
    // it an orphan.
    const bool left_lost_folder = old && meta_parent(*old) != meta_parent(now) &&
                                  !tree.maybe_find(meta_parent(*old)) &&
                                  !base.maybe_find(meta_parent(*old)) && meta_owner(*old) == user;
    for (model::FileChange change : model::file_changes(d.old, *d.new_)) {
      switch (change) {
        case model::FileChange::New:
        case model::FileChange::Name:
        case model::FileChange::Deleted: {
          if (left_lost_folder && change == model::FileChange::Name) break;
          const base::Uuid parent = meta_parent(old ? *old : now);
          if (auto r = tree::detail::require_writable_folder(tree, access, parent, &fresh); !r)
            return r;
          break;
        }
        case model::FileChange::Parent:
        case model::FileChange::Owner: {
          if (!old) return fail(KsErrKind::unexpected("Non-New FileDiff with no old"));
          // Leaving a folder needs access to it even when it is new: only arriving is exempt.
          if (!left_lost_folder)
            if (auto r = tree::detail::require_writable_folder(tree, access, meta_parent(*old),
                                                               nullptr);
                !r)
              return r;
          if (auto r =
                  tree::detail::require_writable_folder(tree, access, meta_parent(now), &fresh);
              !r)
            return r;
          break;
        }
        case model::FileChange::DocumentHmac: {
          auto ok = tree::detail::writable_by(access, id);
          if (!ok) return std::unexpected(std::move(ok.error()));
          // The user's own document below a folder the server lost has no chain to judge by;
          // its owner may still write it.
          if (!*ok && !(old && meta_owner(*old) == user)) return fail(KsErrTag::InsufficientPermission);
          break;
        }
        case model::FileChange::UserAccessKeys: {
          if (!old) return fail(KsErrKind::unexpected("Non-New FileDiff with no old"));
          if (auto r = tree::detail::check_grant_changes(access, user, *old, now); !r) return r;
          break;
        }
        case model::FileChange::AttachmentOf:
          return fail(KsErrKind::validation(ValidationFailure::invalid_attachments_folder(id)));
      }
    }
  }
  return {};
}

template <class Base, class Staged>
Result<void> check_changes_permitted(CachingTree<LayeredTree<Base, Staged>>& tree,
                                     const model::PublicKey& user) {
  const auto& base = std::as_const(tree.tree()).base();
  auto access = [&](const base::Uuid& id) { return access_mode(base, user, id); };
  return check_changes_permitted_by(tree, user, access);
}

}  // namespace ks::tree
