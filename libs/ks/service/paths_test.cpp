/*
 * Runs the path functions against a live service core: resolving a path to a file, making what a
 * path names, turning an id back into a path, and listing paths under a filter. Each test builds
 * its own core, so no tree state passes from one test to the next. Files of this account mostly
 * come from create_at_path itself, while another user's records are added through the fixture and
 * then stored into the core. Refusals are judged by their error tag and, where a partial write is
 * possible, by comparing the local changes before and after; events are counted by draining a
 * subscription opened just before the call.
 */
#include "ks/service/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "ks/model/err_test_support.h"
#include "ks/service/files.h"
#include "ks/service/files_test_support.h"

namespace ks::service {
namespace {

using ks::test_support::tag_of;

using model::UserAccessMode;
using testing::drain;
using testing::one_user_change;
using testing::ServiceCore;
using tree::File;
namespace fs = std::filesystem;
namespace ft = model::file_type;


// Path -> id of every listed entry.
std::map<std::string, base::Uuid> listing(const core::Ks& ks, std::optional<PathFilter> filter) {
  auto r = list_paths_with_ids(ks, filter);
  // ASSERT_TRUE may only stand in a function returning void, so a failed listing is recorded here
  // and the test goes on with an empty map.
  EXPECT_TRUE(r);
  // The map sorts by path, so the order in which the entries were returned is not tested.
  std::map<std::string, base::Uuid> out;
  if (r)
    for (auto& [id, path] : *r) out.emplace(path, id);
  return out;
}

// The names come out in ascending byte order, and expected lists have to be written that way:
// "/a/" before "/a/b/", and "/L/" before "/a/" because capitals sort before small letters.
std::vector<std::string> paths(const std::map<std::string, base::Uuid>& m) {
  std::vector<std::string> out;
  for (const auto& [p, id] : m) out.push_back(p);
  return out;
}

TEST(GetByPath, EmptyPiecesAreIgnoredAndNamesMatchExactly) {
  ServiceCore c;
  auto b = create_at_path(c.ks(), "/a/b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(create_at_path(c.ks(), "/Notes/"));
  // The closing slash makes this a folder whose name ends in a space. Finding "/x " but not "/x"
  // below shows that names are not trimmed.
  ASSERT_TRUE(create_at_path(c.ks(), "/x /"));
  // Once the empty pieces are dropped no name is left to descend to, so even the empty string ends
  // at the root.
  for (const char* p : {"/", "", "///"}) {
    auto r = get_by_path(c.ks(), p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->id, c.root()) << p;
  }
  for (const char* p : {"/a/b", "a//b", "/a/b/", "a/b"}) {
    auto r = get_by_path(c.ks(), p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->id, b->id) << p;
  }
  // Each path misses for its own reason: a letter's case, the missing space, a step below the
  // document b, and "." and "..", which have no special meaning, so "/a/../a/b" is not folded into
  // "/a/b".
  for (const char* p : {"/notes", "/x", "/A/b", "/a/b/c", "/a/./b", "/a/../a/b"})
    EXPECT_EQ(tag_of(get_by_path(c.ks(), p)), KsErrTag::FileNonexistent) << p;
  EXPECT_TRUE(get_by_path(c.ks(), "/x "));
}

TEST(GetByPath, ADeletedFolderOnTheWayIsNotThere) {
  ServiceCore c;
  auto a = create_at_path(c.ks(), "/a/");
  ASSERT_TRUE(create_at_path(c.ks(), "/a/b.md"));
  // The delete names only the folder, yet the document below it can no longer be reached by path.
  // The reverse direction differs: get_path_by_id still answers for a file under a deleted folder.
  ASSERT_TRUE(delete_file(c.ks(), a->id));
  EXPECT_EQ(tag_of(get_by_path(c.ks(), "/a/b.md")), KsErrTag::FileNonexistent);
}

TEST(PathServices, NoRootYet) {
  // The false leaves the core without a root. Even "/" then fails, although it has no names to
  // look up.
  ServiceCore c(true, false);
  EXPECT_EQ(tag_of(get_by_path(c.ks(), "/")), KsErrTag::RootNonexistent);
  EXPECT_EQ(tag_of(create_at_path(c.ks(), "/a")), KsErrTag::RootNonexistent);
}

TEST(CreateAtPath, EmptyNamesAreRefusedAndNothingIsCreated) {
  ServiceCore c;
  // Creating is stricter than looking up: one leading and one closing slash are accepted, and a
  // further empty piece refuses the path. "a//" has its closing slash and then still an empty name
  // before it.
  for (const char* p : {"", "//", "/a//b", "a//"}) {
    auto rx = core::subscribe(c.ks().events);
    EXPECT_EQ(tag_of(create_at_path(c.ks(), p)), KsErrTag::PathContainsEmptyFileName) << p;
    // In "/a//b" the first piece is a valid name, so this also shows that no folder a was made
    // before the refusal.
    EXPECT_TRUE(c.local_ids().empty());
    EXPECT_TRUE(drain(rx).empty());
  }
}

TEST(CreateAtPath, TheRootCreatesNothingAndStillAnnounces) {
  ServiceCore c;
  auto rx = core::subscribe(c.ks().events);
  auto r = create_at_path(c.ks(), "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, c.root());
  EXPECT_TRUE(c.local_ids().empty());
  // The event goes out although no record changed, so a listener can't take it as proof of a new
  // file. find_or_create_at_path stays silent for the same path.
  EXPECT_EQ(drain(rx), one_user_change());
}

TEST(CreateAtPath, MissingFoldersOnTheWayAndTheKindOfTheLastPiece) {
  ServiceCore c;
  auto rx = core::subscribe(c.ks().events);
  auto doc = create_at_path(c.ks(), "/a/b/c");
  ASSERT_TRUE(doc);
  // Two folders and a document were made by one call, and one event covers them; an event per
  // piece would fail here.
  EXPECT_EQ(drain(rx), one_user_change());
  EXPECT_EQ(doc->file_type, model::FileType{ft::Document{}});
  EXPECT_EQ(get_by_path(c.ks(), "/a/b")->file_type, model::FileType{ft::Folder{}});
  // The closing slash alone decides the kind: "/a/b/c" became a document, "/a/b/d/" becomes a
  // folder.
  auto folder = create_at_path(c.ks(), "/a/b/d/");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->file_type, model::FileType{ft::Folder{}});
  auto x = create_at_path(c.ks(), "x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->parent, c.root());
  EXPECT_EQ(paths(listing(c.ks(), std::nullopt)),
            (std::vector<std::string>{"/", "/a/", "/a/b/", "/a/b/c", "/a/b/d/", "/x"}));
}

TEST(CreateAtPath, ExistingLastPieceAndDocumentsOnTheWay) {
  ServiceCore c;
  auto a = create_at_path(c.ks(), "/a");
  auto doc = create_at_path(c.ks(), "/doc.md");
  ASSERT_TRUE(a && doc);
  // The kind asked for makes no difference: "/a/" would make a folder, but the document a already
  // holds the name, and the conflict reports its id.
  for (const char* p : {"/a", "/a/", "a"}) {
    auto r = create_at_path(c.ks(), p);
    ASSERT_EQ(tag_of(r), KsErrTag::Validation) << p;
    EXPECT_EQ(*r.error().kind().validation_failure(),
              ValidationFailure::path_conflict({a->id}));
  }
  // Taken after both documents exist, so the comparison below shows only what the refused call
  // left: neither x nor y.
  const auto before = c.local_values();
  auto under = create_at_path(c.ks(), "/doc.md/x/y");
  ASSERT_EQ(tag_of(under), KsErrTag::Validation);
  EXPECT_EQ(*under.error().kind().validation_failure(),
            ValidationFailure::non_folder_with_children(doc->id));
  EXPECT_EQ(c.local_values(), before);

  // Only a live "a" is in the way.
  ASSERT_TRUE(delete_file(c.ks(), a->id));
  // The name is free again, but the deleted file is not revived: the new one gets its own id.
  auto again = create_at_path(c.ks(), "/a");
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, a->id);
}

// What `new` does: whatever the path names already is found and nothing is written, however
// the path is spelt; only a path that names nothing is made, folders on the way included, with
// create_at_path's refusals.
TEST(FindOrCreateAtPath, FindsAnyKindAndMakesOnlyWhatIsMissing) {
  ServiceCore c;
  auto a = create_at_path(c.ks(), "/a");
  auto f = create_at_path(c.ks(), "/f/");
  ASSERT_TRUE(a && f);
  // The log's size is checked besides the values, because writing the same values again would
  // leave them equal and still lengthen the log.
  const fs::path log = c.dir.path / core::kCoreDbDirName / "db.0.log";
  // Lookup rules apply here, not those of creation: "/a/" finds the document a, "/f" finds the
  // folder f, and "//a" and "" are accepted although create_at_path refuses them.
  for (const char* p : {"/a", "a", "/a/", "//a", "/f", "/f/", "f", "/", ""}) {
    const auto before = c.local_values();
    const auto bytes = fs::file_size(log);
    auto rx = core::subscribe(c.ks().events);
    auto r = find_or_create_at_path(c.ks(), p);
    ASSERT_TRUE(r) << p << ": " << base::debug_string(r.error());
    // Two levels are read: r holds unless the call failed, and *r is true only when something was
    // made.
    EXPECT_FALSE(*r) << p;
    EXPECT_EQ(c.local_values(), before) << p;
    EXPECT_EQ(fs::file_size(log), bytes) << p << ": a record was written";
    EXPECT_TRUE(drain(rx).empty()) << p;
  }
  {
    auto rx = core::subscribe(c.ks().events);
    auto r = find_or_create_at_path(c.ks(), "/f/g/h.md");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(drain(rx), one_user_change());
    EXPECT_EQ(get_by_path(c.ks(), "/f/g/")->file_type, model::FileType{ft::Folder{}});
    EXPECT_EQ(get_by_path(c.ks(), "/f/g/h.md")->file_type, model::FileType{ft::Document{}});
    auto again = find_or_create_at_path(c.ks(), "f/g/h.md");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  const auto before = c.local_values();
  // The lookup finds nothing, so creation is tried, and it is refused because a is a document.
  auto under = find_or_create_at_path(c.ks(), "/a/x");
  ASSERT_EQ(tag_of(under), KsErrTag::Validation);
  EXPECT_EQ(*under.error().kind().validation_failure(),
            ValidationFailure::non_folder_with_children(a->id));
  EXPECT_EQ(tag_of(find_or_create_at_path(c.ks(), "/n//m")), KsErrTag::PathContainsEmptyFileName);
  // The folder n does not exist yet, so the comparison after this also proves that it is not left
  // behind when the piece after it is refused.
  EXPECT_EQ(tag_of(find_or_create_at_path(c.ks(), "/n/..")), KsErrTag::FileNameInvalid);
  EXPECT_EQ(c.local_values(), before);

  ServiceCore bare(true, false);
  EXPECT_EQ(tag_of(find_or_create_at_path(bare.ks(), "/a")), KsErrTag::RootNonexistent);
}

// A core in which bob's folder "bobs" is shared with this account in the given mode and linked
// from its root as "L". The share is stored before the link is created, so the link's target is
// already there. `shared` is the target's id and `link` the link's own; tests must not mix them
// up.
struct LinkedShare {
  ServiceCore c;
  base::Uuid shared, link;
  explicit LinkedShare(UserAccessMode mode) {
    auto& bob = c.fx.user("bob");
    shared = c.fx.add(bob.root, "bobs", ft::Folder{});
    c.fx.share(shared, bob, c.me(), mode);
    c.store({shared});
    link = create_file(c.ks(), "L", c.root(), ft::Link{shared})->id;
  }
};

TEST(CreateAtPath, ThroughALinkNeedsWriteAccess) {
  {
    LinkedShare t(UserAccessMode::Read);
    const auto before = t.c.local_values();
    EXPECT_EQ(tag_of(create_at_path(t.c.ks(), "/L/new.md")), KsErrTag::InsufficientPermission);
    EXPECT_EQ(t.c.local_values(), before);
  }
  {
    LinkedShare t(UserAccessMode::Write);
    auto made = create_at_path(t.c.ks(), "/L/new.md");
    ASSERT_TRUE(made) << base::debug_string(made.error());
    // The parent is bob's folder, not the link, while the path read back still runs through the
    // link's name.
    EXPECT_EQ(made->parent, t.shared);
    EXPECT_EQ(*get_path_by_id(t.c.ks(), made->id), "/L/new.md");
  }
}

TEST(GetByPath, LinksResolveToTheirTargets) {
  LinkedShare t(UserAccessMode::Write);
  ASSERT_TRUE(create_at_path(t.c.ks(), "/L/in.md"));
  auto end = get_by_path(t.c.ks(), "/L");
  ASSERT_TRUE(end);
  // The result combines two records: the id is the target's, the name the link's. The folder
  // itself is called "bobs", so "L" can only come from the link.
  EXPECT_EQ(end->id, t.shared);
  EXPECT_EQ(end->name, "L");
  auto inside = get_by_path(t.c.ks(), "/L/in.md");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->parent, t.shared);
}

TEST(GetPathById, TrailingSlashForFoldersAndLinksToFolders) {
  LinkedShare t(UserAccessMode::Write);
  auto folder = create_at_path(t.c.ks(), "/f/");
  auto doc = create_at_path(t.c.ks(), "/f/d.md");
  auto bob_doc = create_at_path(t.c.ks(), "/L/b.md");
  // This document is shared on its own, which gives a link to a document to set against L, a link
  // to a folder: only the latter's path ends in a slash.
  auto doc_link_target = t.c.fx.add(t.c.fx.user("bob").root, "solo.md", ft::Document{});
  t.c.fx.share(doc_link_target, t.c.fx.user("bob"), t.c.me(), UserAccessMode::Read);
  t.c.store({doc_link_target});
  auto doc_link = create_file(t.c.ks(), "S.md", folder->id, ft::Link{doc_link_target});
  ASSERT_TRUE(folder && doc && bob_doc && doc_link);
  // A link and its target give the same path. t.link and t.shared both yield "/L/", and solo.md
  // yields "/f/S.md", under the link's name and not its own.
  const struct {
    base::Uuid id;
    const char* path;
  } cases[] = {{t.c.root(), "/"},         {folder->id, "/f/"},       {doc->id, "/f/d.md"},
               {t.link, "/L/"},           {t.shared, "/L/"},         {bob_doc->id, "/L/b.md"},
               {doc_link->id, "/f/S.md"}, {doc_link_target, "/f/S.md"}};
  for (const auto& c : cases) {
    auto p = get_path_by_id(t.c.ks(), c.id);
    ASSERT_TRUE(p) << c.path;
    EXPECT_EQ(*p, c.path);
  }
  ASSERT_TRUE(delete_file(t.c.ks(), folder->id));
  // Deleting the folder does not take the path from the document in it; only an id that no record
  // has is reported as nonexistent.
  EXPECT_EQ(*get_path_by_id(t.c.ks(), doc->id), "/f/d.md");
  EXPECT_EQ(tag_of(get_path_by_id(t.c.ks(), base::Uuid::new_v4())), KsErrTag::FileNonexistent);
}

TEST(ListPathsWithIds, Filters) {
  LinkedShare t(UserAccessMode::Write);
  ASSERT_TRUE(create_at_path(t.c.ks(), "/a/d.md"));
  ASSERT_TRUE(create_at_path(t.c.ks(), "/empty/"));
  auto full = create_at_path(t.c.ks(), "/full/");
  auto gone = create_at_path(t.c.ks(), "/full/gone.md");
  ASSERT_TRUE(delete_file(t.c.ks(), gone->id));
  ASSERT_TRUE(create_at_path(t.c.ks(), "/L/s.md"));
  // A share nobody linked stays out of every listing.
  auto unlinked = t.c.fx.add(t.c.fx.user("bob").root, "other", ft::Folder{});
  t.c.fx.share(unlinked, t.c.fx.user("bob"), t.c.me(), UserAccessMode::Read);
  t.c.store({unlinked});

  using V = std::vector<std::string>;
  EXPECT_EQ(paths(listing(t.c.ks(), std::nullopt)),
            (V{"/", "/L/", "/L/s.md", "/a/", "/a/d.md", "/empty/", "/full/"}));
  EXPECT_EQ(paths(listing(t.c.ks(), PathFilter::DocumentsOnly)), (V{"/L/s.md", "/a/d.md"}));
  // The root and the link to a folder both count as folders.
  EXPECT_EQ(paths(listing(t.c.ks(), PathFilter::FoldersOnly)),
            (V{"/", "/L/", "/a/", "/empty/", "/full/"}));
  // "full" holds a deleted file, so it is nobody's leaf.
  EXPECT_EQ(paths(listing(t.c.ks(), PathFilter::LeafNodesOnly)),
            (V{"/L/s.md", "/a/d.md", "/empty/"}));
  const auto all = listing(t.c.ks(), std::nullopt);
  // The path is spelt with the link's name, but the id listed beside it is the target's.
  EXPECT_EQ(all.at("/L/"), t.shared);
  EXPECT_EQ(all.at("/full/"), full->id);
}

TEST(ListPathsWithIds, AttachmentsFollowTheSetting) {
  for (bool listed : {false, true}) {
    ServiceCore c(listed);
    auto doc = c.fx.add(c.root(), "x.md", ft::Document{});
    auto folder = c.fx.add(c.root(), "x-attachments", ft::Folder{}, nullptr, false, doc);
    auto pic = c.fx.add(folder, "pic.png", ft::Document{});
    c.store({doc, folder, pic});
    using V = std::vector<std::string>;
    // Without the setting the folder and the picture inside it both disappear, while x.md stays.
    // The folder sorts before "/x.md" because '-' precedes '.'.
    const V expected = listed ? V{"/", "/x-attachments/", "/x-attachments/pic.png", "/x.md"}
                              : V{"/", "/x.md"};
    EXPECT_EQ(paths(listing(c.ks(), std::nullopt)), expected);
  }
}

}  // namespace
}  // namespace ks::service
