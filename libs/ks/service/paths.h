#pragma once
// Files named by slash-separated paths. "/" is the only separator, with no escaping; "." and
// ".." are ordinary names when read (a name from the server is kept) but never the name of a
// piece created here (FileNameInvalid); names compare byte for byte. Empty pieces are dropped, so "a/b",
// "/a/b" and "a//b/" name the same file for a lookup; creation refuses "" and any "//".
// A folder's child is known by the name of the live link that places it, else its own name.
//
//   auto f = service::get_by_path(ks, "/notes/today.md");
//   auto d = service::create_at_path(ks, "/a/b/");            // folders "a" and "b"
//   auto p = service::get_path_by_id(ks, d->id);              // "/a/b/"
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "ks/model/errors.h"
#include "ks/tree/file.h"

namespace ks::core {
struct Ks;
}

namespace ks::service {

using tree::PathFilter;

// RootNonexistent before there is a root; FileNonexistent when a piece matches no live child.
// A path ending at a link gives the link's target.
Result<tree::File> get_by_path(const core::Ks& ks, std::string_view path);

// Creates every missing piece: folders on the way, and at the end a document, or a folder when
// the path ends in "/". PathContainsEmptyFileName for "" or "//"; Validation(PathConflict) when
// the last piece exists; Validation(NonFolderWithChildren) for a document on the way;
// InsufficientPermission through a link to a folder the account may only read. A failure
// creates nothing. "/" creates nothing and gives the root.
Result<tree::File> create_at_path(const core::Ks& ks, std::string_view path);

// As create_at_path, except that a path whose last piece exists as the kind the path asks for
// (a folder when it ends in "/", a document otherwise; a link counts as its target) gives that
// file and writes nothing. The question is asked inside the write transaction, after every
// other process's writes are read, so of several processes making one path at once one
// creates it and the others find it. An existing file of the other kind is a PathConflict.
Result<tree::File> ensure_at_path(const core::Ks& ks, std::string_view path);

// What `new` asks: the file `path` names as get_by_path finds it (of any kind), or else, when
// no file is there, the path made as create_at_path makes it. The lookup and the creation read
// one view in one write transaction, after every other process's writes are read, so the path
// is resolved once and a path another process made just before is found, not made twice. True
// when something was created; the errors are get_by_path's, then create_at_path's.
Result<bool> find_or_create_at_path(const core::Ks& ks, std::string_view path);

// Whether ensure_at_path of `path` would succeed now, with its refusal when it would not;
// stages and writes nothing. For a caller that makes the file later and must not take input it
// cannot store.
Result<void> check_creatable_at_path(const core::Ks& ks, std::string_view path);

// "/" for the root; folders and links to folders end in "/". A deleted file still has a path.
Result<std::string> get_path_by_id(const core::Ks& ks, const base::Uuid& id);

// (id, path) of every file the user's tree shows that passes the filter, in no order. Without
// the list_attachments setting, attachments folders and their contents are left out.
Result<std::vector<std::pair<base::Uuid, std::string>>> list_paths_with_ids(
    const core::Ks& ks, std::optional<PathFilter> filter);

}  // namespace ks::service
