#pragma once
// Why a staged tree breaks a tree rule. Tree validation produces these; the server sends the same
// value back inside an upsert rejection, and the kind `Validation` of KsErrKind carries one.
//
//   auto f = ks::ValidationFailure::cycle({a, b});
//   if (f.tag() == ks::ValidationFailure::Cycle) ... f.ids() ...
//   f.user_text();            // "Cannot move a folder into itself"
//   base::debug_string(f);    // Cycle({<a>, <b>})
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "base/uuid.h"

namespace ks {

// Variant order is part of the binary encodings: append only.
enum class ValidationFailureTag : std::uint8_t {
  Orphan,
  Cycle,
  PathConflict,
  FileNameTooLong,
  NonFolderWithChildren,
  OwnedLink,
  BrokenLink,
  DuplicateLink,
  SharedLink,
  FileWithDifferentOwnerParent,
  NonDecryptableFileName,
  DeletedFileUpdated,
  SelfShare,
  InvalidAttachmentsFolder,
  DuplicateAttachmentsFolder,
  MisplacedAttachmentsFolder,
};
inline constexpr std::size_t kValidationFailureCount = 16;

// The variant's name as the diagnostic and JSON forms spell it.
std::string_view validation_failure_name(ValidationFailureTag tag);

class ValidationFailure {
 public:
  using Tag = ValidationFailureTag;
  // The tags by name (`using enum` would do, but g++ 12 fails on it inside templates).
  static constexpr ValidationFailureTag Orphan = ValidationFailureTag::Orphan;
  static constexpr ValidationFailureTag Cycle = ValidationFailureTag::Cycle;
  static constexpr ValidationFailureTag PathConflict = ValidationFailureTag::PathConflict;
  static constexpr ValidationFailureTag FileNameTooLong = ValidationFailureTag::FileNameTooLong;
  static constexpr ValidationFailureTag NonFolderWithChildren =
      ValidationFailureTag::NonFolderWithChildren;
  static constexpr ValidationFailureTag OwnedLink = ValidationFailureTag::OwnedLink;
  static constexpr ValidationFailureTag BrokenLink = ValidationFailureTag::BrokenLink;
  static constexpr ValidationFailureTag DuplicateLink = ValidationFailureTag::DuplicateLink;
  static constexpr ValidationFailureTag SharedLink = ValidationFailureTag::SharedLink;
  static constexpr ValidationFailureTag FileWithDifferentOwnerParent =
      ValidationFailureTag::FileWithDifferentOwnerParent;
  static constexpr ValidationFailureTag NonDecryptableFileName =
      ValidationFailureTag::NonDecryptableFileName;
  static constexpr ValidationFailureTag DeletedFileUpdated =
      ValidationFailureTag::DeletedFileUpdated;
  static constexpr ValidationFailureTag SelfShare = ValidationFailureTag::SelfShare;
  static constexpr ValidationFailureTag InvalidAttachmentsFolder =
      ValidationFailureTag::InvalidAttachmentsFolder;
  static constexpr ValidationFailureTag DuplicateAttachmentsFolder =
      ValidationFailureTag::DuplicateAttachmentsFolder;
  static constexpr ValidationFailureTag MisplacedAttachmentsFolder =
      ValidationFailureTag::MisplacedAttachmentsFolder;
  using IdSet = std::set<base::Uuid>;

  // For every variant whose payload is one file id (all but Cycle, PathConflict, DuplicateLink,
  // SharedLink and DuplicateAttachmentsFolder; for those three the id is the first named field).
  static ValidationFailure with_id(Tag tag, base::Uuid id);
  static ValidationFailure orphan(base::Uuid id) { return with_id(Orphan, id); }
  static ValidationFailure cycle(IdSet ids);
  static ValidationFailure path_conflict(IdSet ids);
  static ValidationFailure file_name_too_long(base::Uuid id) {
    return with_id(FileNameTooLong, id);
  }
  static ValidationFailure non_folder_with_children(base::Uuid id) {
    return with_id(NonFolderWithChildren, id);
  }
  static ValidationFailure owned_link(base::Uuid id) { return with_id(OwnedLink, id); }
  static ValidationFailure broken_link(base::Uuid id) { return with_id(BrokenLink, id); }
  static ValidationFailure duplicate_link(base::Uuid target) {
    return with_id(DuplicateLink, target);
  }
  static ValidationFailure shared_link(base::Uuid link, base::Uuid shared_ancestor);
  static ValidationFailure file_with_different_owner_parent(base::Uuid id) {
    return with_id(FileWithDifferentOwnerParent, id);
  }
  static ValidationFailure non_decryptable_file_name(base::Uuid id) {
    return with_id(NonDecryptableFileName, id);
  }
  static ValidationFailure deleted_file_updated(base::Uuid id) {
    return with_id(DeletedFileUpdated, id);
  }
  static ValidationFailure self_share(base::Uuid id) { return with_id(SelfShare, id); }
  static ValidationFailure invalid_attachments_folder(base::Uuid id) {
    return with_id(InvalidAttachmentsFolder, id);
  }
  static ValidationFailure duplicate_attachments_folder(base::Uuid document) {
    return with_id(DuplicateAttachmentsFolder, document);
  }
  static ValidationFailure misplaced_attachments_folder(base::Uuid id) {
    return with_id(MisplacedAttachmentsFolder, id);
  }

  Tag tag() const { return tag_; }
  // True for Cycle and PathConflict, whose payload is ids(); every other variant has id().
  bool has_id_set() const { return tag_ == Cycle || tag_ == PathConflict; }
  // The single id; for DuplicateLink the `target`, for SharedLink the `link`, for
  // DuplicateAttachmentsFolder the `document`. Nil for Cycle and PathConflict.
  const base::Uuid& id() const { return id_; }
  // SharedLink's `shared_ancestor`; nil for every other variant.
  const base::Uuid& shared_ancestor() const { return second_id_; }
  // Cycle's and PathConflict's ids; empty for every other variant.
  const IdSet& ids() const { return ids_; }

  // The sentence the user sees for this failure.
  std::string user_text() const;

  // Orphan(<id>), Cycle({<id>, <id>}), SharedLink { link: <id>, shared_ancestor: <id> }.
  bool debug_fmt(base::Formatter& f) const;

  bool operator==(const ValidationFailure&) const = default;

 private:
  ValidationFailure(Tag tag, base::Uuid id, base::Uuid second, IdSet ids)
      : tag_(tag), id_(id), second_id_(second), ids_(std::move(ids)) {}

  Tag tag_;
  base::Uuid id_;
  base::Uuid second_id_;
  IdSet ids_;
};

}  // namespace ks
