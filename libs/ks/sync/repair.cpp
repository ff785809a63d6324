#include "ks/sync/repair.h"

#include <optional>
#include <utility>

#include "ks/diag/logging.h"
#include "ks/sync/merge_contents.h"
#include "ks/sync/merge_metadata.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/tree_shape.h"

namespace ks::sync {

namespace {

namespace m = ks::model;
using base::Uuid;

std::unexpected<KsErr> unresolved(std::string what) {
  return fail(KsErrKind::unexpected("sync failed to resolve " + std::move(what)));
}

bool has_live_share(const m::Meta& meta) {
  for (const auto& e : m::meta_user_access_keys(meta))
    if (!e.deleted && e.encrypted_by != e.encrypted_for) return true;
  return false;
}

Result<void> repair_path_conflict(MergeViews& v, Decisions& d, Attempt& a,
                                  const ValidationFailure::IdSet& ids) {
  std::optional<Uuid> chosen;
  for (const auto& id : ids) {
    for (const auto& [doc, copy] : d.document_copies)
      if (copy.id == id) chosen = id;
    if (chosen) break;
  }
  // Only a file this attempt renames by its count can be moved out of the way: a file with a
  // local change that is not on the editable list would repeat the same conflict forever.
  if (!chosen) {
    tree::IdSet editable(a.editable.begin(), a.editable.end());
    for (const auto& id : ids)
      if (v.has_local_change(id) && editable.contains(id)) {
        chosen = id;
        break;
      }
  }
  if (!chosen) return unresolved("path conflict: " + id_set_text(ids));
  ++d.copy_number_bumps[*chosen];
  return {};
}

Result<void> repair_owned_link(MergeViews& v, Decisions& d, const Uuid& link) {
  if (const m::SignedMeta* r = v.remote.maybe_find(link)) {
    if (const auto* l = m::as_link(m::meta_file_type(tree::meta_of(*r)))) {
      const m::SignedMeta* target = v.remote.maybe_find(l->target);
      if (!target) return fail(KsErrTag::FileNonexistent);
      if (m::meta_owner(tree::meta_of(*target)) != v.account &&
          d.reverted_moves.insert(l->target).second)
        return {};
    }
  }
  if (d.dropped_links.insert(link).second) return {};
  return unresolved("owned link: " + link.to_string());
}

// The deletions made here that take `id` on the scratch tree after its move here, deferred;
// true when one is new.
Result<bool> defer_deletions_above_move(MergeViews& v, Decisions& d, Attempt& a, const Uuid& id) {
  const m::SignedMeta* s = a.scratch.maybe_find(id);
  const m::SignedMeta* mm = a.merged.maybe_find(id);
  if (!s || !mm || !v.base.maybe_find(id) ||
      m::meta_parent(tree::meta_of(*s)) == m::meta_parent(tree::meta_of(*mm)))
    return false;
  bool recorded = false;
  Uuid cur = m::meta_parent(tree::meta_of(*s));
  tree::IdSet passed;
  while (passed.insert(cur).second) {
    const m::SignedMeta* up = a.scratch.maybe_find(cur);
    if (!up) break;
    const m::SignedMeta* l = v.local.maybe_find(cur);
    if (l && v.has_local_change(cur) && m::meta_is_deleted(tree::meta_of(*l)) &&
        m::meta_is_deleted(tree::meta_of(*up)) && d.deferred_deletions.insert(cur).second)
      recorded = true;
    if (tree::is_root(tree::meta_of(*up))) break;
    cur = m::meta_parent(tree::meta_of(*up));
  }
  return recorded;
}

Result<void> repair_shared_link(MergeViews& v, Decisions& d, Attempt& a, const Uuid& link,
                                const Uuid& ancestor) {
  // A live share above the link that the server's version lacks is this device's own: the link
  // stays and the share goes. Deleting the link would not do when the server holds it: a deleted
  // link below a shared folder breaks the rule as a live one does.
  const m::SignedMeta* b = v.base.maybe_find(ancestor);
  const m::SignedMeta* r = v.remote.maybe_find(ancestor);
  if (((b && !has_live_share(tree::meta_of(*b))) || (r && !has_live_share(tree::meta_of(*r)))) &&
      d.withdrawn_shares.insert(ancestor).second)
    return {};
  // A link moved here into a folder then deleted here ends deleted where the server has it
  // (a file that ends deleted changes nothing else in a push), and that place may since lie
  // below a share. Deleted with the folder it was moved into, it breaks no rule: the move goes
  // now and the folder's deletion at the next sync.
  if (auto deferred = defer_deletions_above_move(v, d, a, link); !deferred)
    return pass_error(deferred);
  else if (*deferred)
    return {};
  Uuid cur = link;
  tree::IdSet passed;
  while (cur != ancestor && passed.insert(cur).second) {
    const m::SignedMeta* here = a.merged.maybe_find(cur);
    if (!here) return fail(KsErrTag::FileNonexistent);
    const m::SignedMeta* b = v.base.maybe_find(cur);
    const m::SignedMeta* r = v.remote.maybe_find(cur);
    if (b && r && v.has_local_change(cur)) {
      const m::SignedMeta* l = v.local.maybe_find(cur);
      if (!l) return fail(KsErrTag::FileNonexistent);
      const Uuid base_parent = m::meta_parent(tree::meta_of(*b));
      if (m::meta_parent(tree::meta_of(*l)) != base_parent &&
          m::meta_parent(tree::meta_of(*r)) == base_parent && a.scratch.maybe_find(base_parent)) {
        auto gone = tree::is_deleted(a.scratch, base_parent);
        if (!gone) return pass_error(gone);
        if (!*gone && d.reverted_moves.insert(cur).second) return {};
      }
    }
    if (tree::is_root(tree::meta_of(*here))) break;
    cur = m::meta_parent(tree::meta_of(*here));
  }
  if (d.dropped_links.insert(link).second) return {};
  return unresolved("shared link: link: " + link.to_string() +
                    ", shared_ancestor: " + ancestor.to_string());
}

// The link this device's tree holds live is its own and goes; the server's stays. A link made
// here can be alive in the merged tree while this device's tree holds it deleted: placed in a
// folder whose parent was then deleted here, while the server moved that folder out of the
// deleted one (a deletion takes only what is still below it on the server). Beside another link
// it places the file twice, and it goes too, before any link the server holds alive. Only links
// this device never changed are beyond its repair.
Result<void> repair_duplicate_link(MergeViews& v, Decisions& d, Attempt& a, const Uuid& target) {
  auto link = tree::linked_by(v.local, target);
  if (!link) return pass_error(link);
  if (*link && d.dropped_links.insert(**link).second) return {};
  std::optional<Uuid> chosen;
  for (const auto& id : a.merged.tree_ids()) {
    if (!v.has_local_change(id) || d.dropped_links.contains(id)) continue;
    const m::SignedMeta* f = a.merged.maybe_find(id);
    if (!f) return fail(KsErrTag::FileNonexistent);
    const auto* l = m::as_link(m::meta_file_type(tree::meta_of(*f)));
    if (!l || l->target != target) continue;
    auto gone = tree::is_deleted(a.merged, id);
    if (!gone) return pass_error(gone);
    if (*gone) continue;
    bool on_server = v.remote.maybe_find(id) != nullptr;
    if (on_server) {
      auto gone_there = tree::is_deleted(v.remote, id);
      if (!gone_there) return pass_error(gone_there);
      on_server = !*gone_there;
    }
    if (!on_server) {
      chosen = id;
      break;
    }
    if (!chosen) chosen = id;
  }
  if (chosen && d.dropped_links.insert(*chosen).second) return {};
  return unresolved("duplicate link: target: " + target.to_string());
}

Result<void> repair_duplicate_attachments(MergeViews& v, Decisions& d, Attempt& a,
                                          const Uuid& document) {
  std::optional<Uuid> known, fresh;
  for (const auto& id : a.merged.tree_ids()) {
    const m::SignedMeta* f = a.merged.maybe_find(id);
    if (!f) return fail(KsErrTag::FileNonexistent);
    const m::AttachmentAccessInfo* att = m::meta_attachment_of(tree::meta_of(*f));
    if (!att || att->id != document) continue;
    auto gone = tree::is_deleted(a.merged, id);
    if (!gone) return pass_error(gone);
    if (*gone) continue;
    (v.remote.maybe_find(id) ? known : fresh) = id;
  }
  if (known && fresh && d.attachments_folder_targets.try_emplace(*fresh, *known).second) return {};
  return unresolved("duplicate attachments folders: document: " + document.to_string());
}

}  // namespace

std::string id_set_text(const ValidationFailure::IdSet& ids) {
  std::string out = "{";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out += ", ";
    first = false;
    out += id.to_string();
  }
  return out + "}";
}

Result<void> revert_cycle_moves(MergeViews& v, const ValidationFailure::IdSet& cycle,
                                Decisions& d) {
  bool recorded = false;
  for (const auto& id : cycle) {
    std::optional<Uuid> document;
    if (const m::SignedMeta* l = v.local.maybe_find(id))
      if (const m::AttachmentAccessInfo* att = m::meta_attachment_of(tree::meta_of(*l)))
        document = att->id;
    for (const auto& c : {std::optional(id), document})
      if (c && v.has_local_change(*c) && d.reverted_moves.insert(*c).second) recorded = true;
  }
  if (recorded) return {};
  return unresolved("cycle: " + id_set_text(cycle));
}

Result<bool> drop_links_to_deleted(MergeViews& v, Decisions& d, Attempt& a) {
  for (const auto& id : a.merged.tree_ids()) {
    auto gone = tree::is_deleted(a.merged, id);
    if (!gone) return pass_error(gone);
    if (*gone) continue;
    const m::SignedMeta* f = a.merged.maybe_find(id);
    if (!f) return fail(KsErrTag::FileNonexistent);
    const auto* link = m::as_link(m::meta_file_type(tree::meta_of(*f)));
    if (!link || !a.merged.maybe_find(link->target)) continue;
    auto target_gone = tree::is_deleted(a.merged, link->target);
    if (!target_gone) return pass_error(target_gone);
    // A link made here and never pushed, to a file the server holds deleted in a record this
    // device refused (a deletion it cannot tell from a forgery, such as a share's top deleted
    // by a writer of a folder above it): the server takes no link to a deleted file, so held
    // back it would wait for good and leave this device's tree apart from the account's other
    // devices. It holds nothing anyone wrote; the share it places stays pending, as it is on a
    // device that never placed it. A link the server holds (another device of the account
    // pushed it before the record this device refuses, and this pull brings it) went, and stays
    // as it does on that device.
    const bool unpushable = !*target_gone && v.refused_deletions.contains(link->target) &&
                            !v.base.maybe_find(id) && !v.remote.maybe_find(id);
    if (!*target_gone && !unpushable) continue;
    if (d.dropped_links.insert(id).second) {
      if (unpushable)
        KS_LOG(diag::Level::Warn, kMergeLogTarget,
               "local link dropped: the server holds its target deleted or in another's tree, in "
               "a record this device refused",
               diag::field("id", id), diag::field("target", link->target));
      return true;
    }
    return unresolved("broken link (deletion): " + id.to_string());
  }
  return false;
}

Result<void> repair(MergeViews& v, Decisions& d, Attempt& a, KsErr failure) {
  const ValidationFailure* f = failure.kind().validation_failure();
  if (!f) return std::unexpected(std::move(failure));
  switch (f->tag()) {
    case ValidationFailure::Cycle:
      return revert_cycle_moves(v, f->ids(), d);
    case ValidationFailure::PathConflict:
      return repair_path_conflict(v, d, a, f->ids());
    case ValidationFailure::OwnedLink:
      return repair_owned_link(v, d, f->id());
    case ValidationFailure::BrokenLink:
      if (d.dropped_links.insert(f->id()).second) return {};
      return unresolved("broken link: " + f->id().to_string());
    case ValidationFailure::DuplicateLink:
      return repair_duplicate_link(v, d, a, f->id());
    case ValidationFailure::SharedLink:
      return repair_shared_link(v, d, a, f->id(), f->shared_ancestor());
    case ValidationFailure::DuplicateAttachmentsFolder:
      return repair_duplicate_attachments(v, d, a, f->id());
    default:
      return std::unexpected(std::move(failure));
  }
}

}  // namespace ks::sync
