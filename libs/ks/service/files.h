#pragma once
// The core's operations on files by id: create, look up, list, rename, move, delete and
// duplicate. Each runs in one transaction over a fresh local view (files_frame.h); a change is
// validated and written into the local changes, where it stays until a sync pushes it, and is
// announced with one MetadataChanged (actor User) after its commit. A failed change writes
// nothing and announces nothing.
//
//   auto doc = service::create_file(ks, "notes.md", root_id, model::file_type::Document{});
//   auto kids = service::get_children(ks, folder_id);        // links shown as their targets
//   auto copy = service::duplicate_file(ks, doc->id);        // "notes copy.md" beside it
//
// Listing order is unspecified, except that get_and_get_children_recursively puts the requested
// file last. A file another user shares appears only through the user's live link to it, under
// the link's name and parent; rename, move and delete of such a file act on that link.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"
#include "ks/model/errors.h"
#include "ks/model/file_type.h"
#include "ks/tree/file.h"

namespace ks::core {
struct Ks;
}

namespace ks::service {

// FileNameTooLong above kMaxFileNameBytes (bytes, not characters), FileNameInvalid for "." and
// ".." (they name path steps, never a file made here); then the parent must exist
// (FileNonexistent) and be live (FileParentNonexistent), the name must be non-empty and free of
// "/", and the staged tree must validate. The new file belongs to the parent's owner.
Result<tree::File> create_file(const core::Ks& ks, std::string_view name, const base::Uuid& parent,
                               const model::FileType& file_type);

// FileNonexistent for an unknown or deleted file and for one the account holds no grant on
// (on the file, an ancestor, or an attachments folder's document). A link's id gives the link.
Result<tree::File> get_file_by_id(const core::Ks& ks, const base::Uuid& id);
// The same for many ids at once, in their order, over one look at the tree.
Result<std::vector<Result<tree::File>>> get_files_by_id(const core::Ks& ks,
                                                        std::span<const base::Uuid> ids);
// RootNonexistent before the account has a root.
Result<tree::File> root(const core::Ks& ks);

// Live children, with links replaced by their targets; empty for a document, link or deleted
// folder. Without the list_attachments setting, attachments folders and their contents are
// left out.
Result<std::vector<tree::File>> get_children(const core::Ks& ks, const base::Uuid& id);
// The one of get_children listed under `name`, or nothing: found by the name's HMAC under the
// folder's key, so that only that file's name is decrypted, not every child's.
Result<std::optional<tree::File>> get_child_named(const core::Ks& ks, const base::Uuid& id,
                                                  std::string_view name);
// Every listed descendant, then the file itself (when it is listed).
Result<std::vector<tree::File>> get_and_get_children_recursively(const core::Ks& ks,
                                                                 const base::Uuid& id);
// Every file the user's tree shows.
Result<std::vector<tree::File>> list_metadatas(const core::Ks& ks);

// A listed file and its path as get_path_by_id gives it.
struct FileWithPath {
  tree::File file;
  std::string path;
};
// The files of get_children, or with `recursive` those of get_and_get_children_recursively,
// each with its path, all from one view of the tree: every folder's path is built once, so the
// listing costs about one step per file listed.
Result<std::vector<FileWithPath>> list_with_paths(const core::Ks& ks, const base::Uuid& id,
                                                  bool recursive);
// The live attachments folder of a document, if it has one; FileNonexistent for an unknown id.
Result<std::optional<tree::File>> get_attachments_folder(const core::Ks& ks,
                                                         const base::Uuid& document);

// The live children as stored, attachments folders included and no reachability check: what
// import, export and duplicate_file use to see the names taken in a folder. No span.
Result<std::vector<tree::File>> get_children_in_tx(const core::Ks& ks, const base::Uuid& id);
// The ids of every file with a local change not yet pushed. No span.
std::vector<base::Uuid> list_file_ids_of_table(const core::Ks& ks);

// FileNameTooLong above kMaxFileNameBytes, FileNameInvalid for "." and ".."; then the checks
// of the tree edit (FileNonexistent,
// AttachmentsFolderFixed, FileNameEmpty, FileNameContainsSlash, InsufficientPermission at the
// top of a share) and validation. The current name is no error: it is encrypted afresh.
Result<void> rename_file(const core::Ks& ks, const base::Uuid& id, std::string_view new_name);
// FileParentNonexistent for a missing or deleted destination, FileNonexistent,
// AttachmentsFolderFixed, then validation (Cycle, PathConflict, NonFolderWithChildren). A
// document's attachments folder moves with it, numbered when its name is taken there.
Result<void> move_file(const core::Ks& ks, const base::Uuid& id, const base::Uuid& new_parent);
// A move and a rename in one change: the checks of both, and the tree is validated once, with
// the file in its new folder under its new name (its old name need not be free there).
Result<void> move_and_rename_file(const core::Ks& ks, const base::Uuid& id,
                                  const base::Uuid& new_parent, std::string_view new_name);
// Sets the file's own deletion flag; what lies below counts as deleted through it.
Result<void> delete_file(const core::Ks& ks, const base::Uuid& id);

// How duplicate_file reads the original's content and writes the copy's; the documents
// service by default.
struct DuplicateContent {
  std::function<Result<base::Bytes>(const core::Ks&, const base::Uuid&)> read;
  std::function<Result<void>(const core::Ks&, const base::Uuid&, base::ByteView)> write;
};
DuplicateContent document_content();

// A new document beside the original ("x.md" -> "x copy.md", "x copy 2.md", ...) holding its
// content; a document shared through a link is copied, as the user's own, next to the link.
// FileNotDocument for a folder or a link's own id. The record returned describes the copy as
// created, before its content was written. When writing the content fails, the empty copy is
// removed again, so a failed duplicate leaves the tree as it was.
Result<tree::File> duplicate_file(const core::Ks& ks, const base::Uuid& id);
Result<tree::File> duplicate_file(const core::Ks& ks, const base::Uuid& id,
                                  const DuplicateContent& content);

// What a caller last knew of where a file stood: its name and the folders above it, nearest
// first. Used where the tree no longer holds the file.
struct KnownPlace {
  std::string name;
  std::vector<base::Uuid> folders;
};

// Keeps `content`, written for the file `id` that is gone meanwhile (deleted, itself or through
// a folder above it), as a new document by the copy rule: at the first free copy name of the
// file's last name ("x copy.md", "x copy 2.md", ...) in the nearest folder above it that is
// still live, else under the root. The tree's records of the file decide its name and folders;
// `known` stands in where the tree no longer has them. The new document's record; when writing
// the content fails, the empty copy is removed again.
Result<tree::File> keep_as_copy(const core::Ks& ks, const base::Uuid& id, base::ByteView content,
                                const KnownPlace& known = {});

}  // namespace ks::service
