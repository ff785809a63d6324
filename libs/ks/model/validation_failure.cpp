/*
 * Builds validation failures and turns them into text. The factories fill the fields a tag uses
 * and leave the others nil or empty, and the defaulted equality compares them all. Two switches on
 * the tag then choose the words: one gives the user's sentence and falls back to the diagnostic
 * form, which the other one writes.
 */
#include "ks/model/validation_failure.h"

#include <array>

namespace ks {
namespace {

// Indexed by the tag's number, so the order must match the enum. A missing last entry would still
// compile and give an empty name.
constexpr std::array<std::string_view, kValidationFailureCount> kNames = {
    "Orphan",
    "Cycle",
    "PathConflict",
    "FileNameTooLong",
    "NonFolderWithChildren",
    "OwnedLink",
    "BrokenLink",
    "DuplicateLink",
    "SharedLink",
    "FileWithDifferentOwnerParent",
    "NonDecryptableFileName",
    "DeletedFileUpdated",
    "SelfShare",
    "InvalidAttachmentsFolder",
    "DuplicateAttachmentsFolder",
    "MisplacedAttachmentsFolder",
};

}  // namespace

std::string_view validation_failure_name(ValidationFailureTag tag) {
  // The index is not checked, so the tag must be one of the enumerators.
  return kNames[static_cast<std::size_t>(tag)];
}

ValidationFailure ValidationFailure::with_id(Tag tag, base::Uuid id) {
  // These two keep their payload in ids_, so a lone id becomes a set of one, and with_id(Cycle, a)
  // equals cycle({a}).
  if (tag == Cycle || tag == PathConflict) return {tag, {}, {}, IdSet{id}};
  // A SharedLink made here has a nil shared ancestor; shared_link() fills both ids.
  return {tag, id, {}, {}};
}

ValidationFailure ValidationFailure::cycle(IdSet ids) {
  return {Cycle, {}, {}, std::move(ids)};
}

ValidationFailure ValidationFailure::path_conflict(IdSet ids) {
  return {PathConflict, {}, {}, std::move(ids)};
}

ValidationFailure ValidationFailure::shared_link(base::Uuid link, base::Uuid shared_ancestor) {
  return {SharedLink, link, shared_ancestor, {}};
}

std::string ValidationFailure::user_text() const {
  switch (tag_) {
    case Cycle:
      return "Cannot move a folder into itself";
    case PathConflict:
      return "A file already exists at that path.";
    case FileNameTooLong:
      return "this filename is too long!";
    case NonFolderWithChildren:
      return "A document or a link was treated as a folder.";
    case OwnedLink:
      return "you cannot have a link to a file you own";
    case BrokenLink:
      return "that link target does not exist!";
    case DuplicateLink:
      return "you already have a link to that file";
    case SharedLink:
      return "you cannot place a link inside a shared folder!";
    case DeletedFileUpdated:
      return "this file has been deleted " + id_.to_string();
    case SelfShare:
      return "you cannot share a file with its owner or yourself";
    // Listed instead of a default, so that compilers which warn about unhandled enumerators can
    // point out a new tag.
    case Orphan:
    case FileWithDifferentOwnerParent:
    case NonDecryptableFileName:
    case InvalidAttachmentsFolder:
    case DuplicateAttachmentsFolder:
    case MisplacedAttachmentsFolder:
      break;
  }
  // These point at a fault of the client or server rather than at something the user did, so
  // the user is shown the failure itself.
  return "unexpected validation failure: " + base::debug_string(*this);
}

bool ValidationFailure::debug_fmt(base::Formatter& f) const {
  const auto name = validation_failure_name(tag_);
  switch (tag_) {
    case Cycle:
    case PathConflict:
      return f.debug_tuple(name).field(ids_).finish();
    case DuplicateLink:
      return f.debug_struct(name).field("target", id_).finish();
    case SharedLink:
      return f.debug_struct(name).field("link", id_).field("shared_ancestor", second_id_).finish();
    case DuplicateAttachmentsFolder:
      return f.debug_struct(name).field("document", id_).finish();
    // A new variant lands here too, so one with named fields or a second id needs its own case
    // above.
    default:
      return f.debug_tuple(name).field(id_).finish();
  }
}

}  // namespace ks
