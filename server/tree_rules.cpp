#include "tree_rules.h"

#include <utility>

#include "ks/tree/validate.h"

namespace server {

namespace m = ks::model;
using ks::ValidationFailure;
using ks::api::UpsertError;

SignerTree::SignerTree(const MetaTable& stored, const m::PublicKey& signer) : stored_(&stored) {
  FileView view(stored);
  for (const auto& id : stored.keys()) {
    if (!concerns(view, id, signer)) continue;
    ids_.push_back(id);
    members_.insert(id);
  }
}

const m::SignedMeta* SignerTree::maybe_find(const base::Uuid& id) const {
  return members_.contains(id) ? stored_->get(id) : nullptr;
}

bool SignerTree::hide(const base::Uuid& id) {
  if (!members_.erase(id)) return false;
  std::erase(ids_, id);
  return true;
}

namespace {

using View = ks::tree::CachingTree<ks::tree::LayeredTree<const SignerTree&, ks::tree::MetaList>>;

// The files a failure is about, as far as an upsert can have made it: the ones it names, the live
// links to a doubled target, the files below a document, the attachments folders of a document,
// a file's parent for an owner that differs from it; the top of a share above a shared link; and
// a document that a change moves away from its attachments folder, or makes. A doubled link's
// target, a document's own edit and a link's target are not: a change to any of them leaves the
// failure as it was.
ks::tree::IdSet involved_in(View& view, const ValidationFailure& f) {
  ks::tree::IdSet out;
  if (f.has_id_set()) return {f.ids().begin(), f.ids().end()};
  const auto tag = f.tag();
  if (tag != ValidationFailure::DuplicateLink && tag != ValidationFailure::NonFolderWithChildren &&
      tag != ValidationFailure::DuplicateAttachmentsFolder)
    out.insert(f.id());
  if (tag == ValidationFailure::SharedLink) out.insert(f.shared_ancestor());
  const m::SignedMeta* named = view.maybe_find(f.id());
  if (named && tag == ValidationFailure::FileWithDifferentOwnerParent)
    out.insert(m::meta_parent(ks::tree::meta_of(*named)));
  if (named && (tag == ValidationFailure::MisplacedAttachmentsFolder ||
                tag == ValidationFailure::InvalidAttachmentsFolder))
    if (const m::AttachmentAccessInfo* att = m::meta_attachment_of(ks::tree::meta_of(*named))) {
      const m::SignedMeta* now = view.tree().staged().maybe_find(att->id);
      const m::SignedMeta* was = std::as_const(view.tree()).base().maybe_find(att->id);
      if (now && (!was || m::meta_parent(ks::tree::meta_of(*was)) !=
                              m::meta_parent(ks::tree::meta_of(*now))))
        out.insert(att->id);
    }
  if (tag == ValidationFailure::DuplicateLink || tag == ValidationFailure::NonFolderWithChildren ||
      tag == ValidationFailure::DuplicateAttachmentsFolder) {
    for (const auto& id : view.tree_ids()) {
      const m::SignedMeta* s = view.maybe_find(id);
      if (!s) continue;
      const m::Meta& meta = ks::tree::meta_of(*s);
      const auto* link = m::as_link(m::meta_file_type(meta));
      const m::AttachmentAccessInfo* att = m::meta_attachment_of(meta);
      bool in = false;
      if (tag == ValidationFailure::DuplicateLink && link && link->target == f.id()) {
        auto gone = ks::tree::is_deleted(view, id);
        in = gone && !*gone;
      }
      if (tag == ValidationFailure::DuplicateAttachmentsFolder && att && att->id == f.id())
        in = true;
      if (tag == ValidationFailure::NonFolderWithChildren && m::meta_parent(meta) == f.id())
        in = true;
      if (in) out.insert(id);
    }
  }
  return out;
}

// What a failure that is none of the upsert's doing leaves out of the judgement: the records that
// break the rule, never the sound file they name (a doubled link's target, a document with a
// stranger's file below it or two attachments folders, the top of a share above a link).
ks::tree::IdSet to_set_aside(View& view, const ValidationFailure& f) {
  switch (f.tag()) {
    case ValidationFailure::DuplicateLink:
    case ValidationFailure::DuplicateAttachmentsFolder:
    case ValidationFailure::NonFolderWithChildren:
    case ValidationFailure::Cycle:
    case ValidationFailure::PathConflict:
      return involved_in(view, f);
    default:
      return {f.id()};
  }
}

std::optional<UpsertError> as_upsert_error(const ks::KsErr& e) {
  const ks::KsErrKind& kind = e.kind();
  if (const ValidationFailure* failure = kind.validation_failure()) {
    return UpsertError::validation(*failure);
  }
  switch (kind.tag()) {
    case ks::KsErrTag::InsufficientPermission:
      return UpsertError::NotPermissioned;
    case ks::KsErrTag::RootModificationInvalid:
      return UpsertError::RootModificationInvalid;
    default:
      // A file whose parent chain cannot be followed, or anything else the rules cannot judge.
      return UpsertError::DiffMalformed;
  }
}

// One round of check_tree_rules over `view`: its answer, or nothing when it set stored files
// aside for another round.
std::optional<std::optional<UpsertError>> judge_round(View& view, SignerTree& tree,
                                                      const ks::tree::IdSet& staged,
                                                      const m::PublicKey& signer) {
  if (ks::tree::passes_near_its_changes(view, signer)) return std::optional<UpsertError>{};
  auto valid = ks::tree::validate(view, signer);
  if (valid) return std::optional<UpsertError>{};
  const ValidationFailure* failure = valid.error().kind().validation_failure();
  if (!failure) return as_upsert_error(valid.error());
  if (failure->tag() == ValidationFailure::DuplicateLink) {
    // Another account's link to the file is in this tree only under a grant to a folder above
    // it that was withdrawn since (under a live grant it would be a shared link): the signer's
    // devices never see it, and their own link to the same file is no fault of theirs.
    bool others = false;
    for (const auto& id : involved_in(view, *failure)) {
      if (staged.contains(id)) continue;
      const m::SignedMeta* link = view.maybe_find(id);
      if (link && m::meta_owner(ks::tree::meta_of(*link)) != signer)
        others = tree.hide(id) || others;
    }
    if (others) return std::nullopt;
  }
  bool ours = false;
  for (const auto& id : involved_in(view, *failure)) ours = ours || staged.contains(id);
  if (ours) return as_upsert_error(valid.error());
  // A failure among records the upsert leaves alone (a stranger's records, a link of someone
  // else's to a file the signer cannot see, under a grant withdrawn since) is not the signer's
  // to answer for: judge the upsert without them.
  bool set_aside = false;
  for (const auto& id : to_set_aside(view, *failure))
    if (!staged.contains(id)) set_aside = tree.hide(id) || set_aside;
  if (!set_aside) return as_upsert_error(valid.error());
  return std::nullopt;
}

}  // namespace

std::optional<UpsertError> check_tree_rules(const MetaTable& stored,
                                            std::vector<m::SignedMeta> changes,
                                            const m::PublicKey& signer) {
  SignerTree tree(stored, signer);
  ks::tree::IdSet staged;
  for (const auto& c : changes) staged.insert(ks::tree::signed_id(c));
  // The changes pass from each round's view to the next one's, not copied into each.
  ks::tree::MetaList list(std::move(changes));
  // Each round either answers or sets aside at least one stored file, so the rounds end.
  for (;;) {
    View view(ks::tree::LayeredTree<const SignerTree&, ks::tree::MetaList>(tree, std::move(list)));
    auto answer = judge_round(view, tree, staged, signer);
    if (answer) return *answer;
    list = std::move(view).take().take().second;
  }
}

}  // namespace server
