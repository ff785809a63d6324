/*
 * Drives the file services through their public calls: creating, finding, listing, renaming,
 * moving, deleting and duplicating. Cases start from a bare ServiceCore or from one of two
 * prepared trees, one with a folder shared by bob and one with an attachments folder. Refusals are
 * judged by their error tag, and in many cases also by local changes that stay equal and an event
 * queue that stays empty. Receivers are subscribed just before the call they watch, so that events
 * from the setup do not count.
 */
#include "ks/service/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ks/model/err_test_support.h"
#include "ks/service/documents.h"
#include "ks/service/files_frame.h"
#include "ks/service/files_test_support.h"
#include "ks/service/paths.h"

namespace ks::service {
namespace {

using ks::test_support::tag_of;

using model::UserAccessMode;
using testing::drain;
using testing::one_user_change;
using testing::ServiceCore;
using tree::File;
namespace ft = model::file_type;

// n counts pieces, not bytes: a character of two bytes in UTF-8 gives n characters but 2n bytes.
// That is how a name can be too long in bytes while well under the limit in characters.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Order and repeats are lost, so a listing that returned the same name twice would still compare
// equal. Check size() as well where that matters.
std::set<std::string> names_of(const std::vector<File>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.name);
  return out;
}


TEST(CreateFile, NameLengthCountsBytesAndFailuresChangeNothing) {
  ServiceCore c;
  // Names with a NUL are built with an explicit length, because a std::string made from a bare
  // literal stops at the first NUL and "a\0b" would be tested as plain "a". The three-byte euro
  // sign does not divide 230 evenly: 76 of them make 228 bytes, and "ab" fills the last two.
  const struct {
    std::string name;
    std::optional<KsErrTag> error;
  } cases[] = {
      {std::string(230, 'a'), std::nullopt},
      {std::string(231, 'b'), KsErrTag::FileNameTooLong},
      {repeat("é", 115), std::nullopt},                 // 230 bytes
      {repeat("é", 116), KsErrTag::FileNameTooLong},    // 232 bytes, 116 characters
      {repeat("€", 76) + "ab", std::nullopt},           // 230 bytes
      {repeat("€", 77), KsErrTag::FileNameTooLong},     // 231 bytes
      {"", KsErrTag::FileNameEmpty},
      {"a/b", KsErrTag::FileNameContainsSlash},
      {std::string("a\0b", 3), KsErrTag::FileNameInvalid},
      {std::string(1, '\0'), KsErrTag::FileNameInvalid},
      {std::string("a.md\0", 5), KsErrTag::FileNameInvalid},
  };
  for (const auto& t : cases) {
    // Taken anew in each round, since the accepted names leave files behind that later rounds must
    // not mistake for a change.
    const auto before = c.local_ids();
    auto rx = core::subscribe(c.ks().events);
    auto r = create_file(c.ks(), t.name, c.root(), ft::Document{});
    if (!t.error) {
      ASSERT_TRUE(r) << t.name.size() << " " << base::debug_string(r.error());
      EXPECT_EQ(r->name, t.name);
      EXPECT_EQ(r->parent, c.root());
      EXPECT_EQ(drain(rx), one_user_change());
      continue;
    }
    EXPECT_EQ(tag_of(r), *t.error) << t.name.size();
    EXPECT_EQ(c.local_ids(), before);
    EXPECT_TRUE(drain(rx).empty());
  }
}

TEST(CreateFile, TheNewFileIsALocalChangeUnderALiveParent) {
  ServiceCore c;
  // The root exists already, yet the list is empty: it covers files with local changes, not
  // everything stored.
  EXPECT_TRUE(list_file_ids_of_table(c.ks()).empty());
  auto folder = create_file(c.ks(), "f", c.root(), ft::Folder{});
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->file_type, model::FileType{ft::Folder{}});
  EXPECT_EQ(folder->owner, "<unknown>");
  EXPECT_EQ(folder->size_bytes, 1000u);
  auto doc = create_file(c.ks(), "d.md", folder->id, ft::Document{});
  ASSERT_TRUE(doc);
  // Both sides are sorted because the test does not rely on the order in which the ids come back.
  auto ids = list_file_ids_of_table(c.ks());
  std::sort(ids.begin(), ids.end());
  std::vector<base::Uuid> want{folder->id, doc->id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  // Each id once however often the file changed.
  ASSERT_TRUE(rename_file(c.ks(), doc->id, "e.md"));
  ASSERT_TRUE(rename_file(c.ks(), doc->id, "f.md"));
  EXPECT_EQ(list_file_ids_of_table(c.ks()).size(), 2u);

  // The two refusals differ: a parent id that was never stored gives FileNonexistent, while a
  // parent that is stored but deleted gives FileParentNonexistent.
  EXPECT_EQ(tag_of(create_file(c.ks(), "x", base::Uuid::new_v4(), ft::Document{})),
            KsErrTag::FileNonexistent);
  ASSERT_TRUE(delete_file(c.ks(), folder->id));
  // Subscribed after the delete, whose own event would otherwise make the queue non-empty.
  auto rx = core::subscribe(c.ks().events);
  EXPECT_EQ(tag_of(create_file(c.ks(), "x", folder->id, ft::Document{})),
            KsErrTag::FileParentNonexistent);
  EXPECT_TRUE(drain(rx).empty());
}

TEST(GetFileById, RefusedForUnknownDeletedAndInaccessibleFiles) {
  ServiceCore c;
  auto& bob = c.fx.user("bob");
  // A file of bob's that alice's database holds but grants her nothing on.
  const auto foreign = c.fx.add(bob.root, "secret.md", ft::Document{});
  // Both records are put into alice's database, so the refusal below cannot come from their
  // absence; what is lacking is a grant to her.
  c.store({bob.root, foreign});
  auto folder = create_file(c.ks(), "f", c.root(), ft::Folder{});
  ASSERT_TRUE(folder);
  auto inner = create_file(c.ks(), "in.md", folder->id, ft::Document{});
  ASSERT_TRUE(inner);
  auto gone = create_file(c.ks(), "gone.md", c.root(), ft::Document{});
  ASSERT_TRUE(gone);
  ASSERT_TRUE(delete_file(c.ks(), gone->id));
  // Shows that the file can be read while its folder lives, so the later refusal is due to the
  // deletion of the folder alone.
  ASSERT_TRUE(get_file_by_id(c.ks(), inner->id));
  ASSERT_TRUE(delete_file(c.ks(), folder->id));

  // An id that is unknown, deleted, inside a deleted folder or not granted gets the same answer,
  // so a caller cannot tell from the error which of these it hit.
  for (const auto& id : {base::Uuid::new_v4(), gone->id, inner->id, foreign, bob.root})
    EXPECT_EQ(tag_of(get_file_by_id(c.ks(), id)), KsErrTag::FileNonexistent);
  auto r = root(c.ks());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, c.root());
  EXPECT_EQ(r->name, "alice");
}

TEST(Root, NoneStoredYet) {
  // The second argument leaves the database without a root, the state before anything has been
  // stored for the account.
  ServiceCore c(true, false);
  EXPECT_EQ(tag_of(root(c.ks())), KsErrTag::RootNonexistent);
}

// Bob shares a folder with a document with alice, who links it into her folder F.
struct SharedTree {
  ServiceCore c;
  base::Uuid shared, plan, folder, link;
  // Bob's two files are put in through the fixture and store, so they count as last-synced, while
  // alice's folder and link go through create_file and become local changes. Tests that look into
  // the two tables rely on this split. The folder comes before the link because the link needs its
  // id as parent.
  explicit SharedTree(UserAccessMode mode = UserAccessMode::Write, bool list_attachments = true)
      : c(list_attachments) {
    auto& bob = c.fx.user("bob");
    shared = c.fx.add(bob.root, "bobs", ft::Folder{});
    plan = c.fx.add(shared, "plan.md", ft::Document{});
    c.fx.share(shared, bob, c.me(), mode);
    c.store({shared, plan});
    folder = create_file(c.ks(), "F", c.root(), ft::Folder{})->id;
    link = create_file(c.ks(), "Shared", folder, ft::Link{shared})->id;
  }
};

TEST(Listings, ALinkedShareShowsAtTheLinkAndNeverTheLinkItself) {
  SharedTree t;
  auto kids = get_children(t.c.ks(), t.folder);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  // The entry mixes two records: the id is that of bob's folder, while the name and the parent
  // come from the link. So "bobs" in bob's tree reads "Shared" in F.
  EXPECT_EQ((*kids)[0].id, t.shared);
  EXPECT_EQ((*kids)[0].name, "Shared");
  EXPECT_EQ((*kids)[0].parent, t.folder);
  EXPECT_EQ((*kids)[0].owner, "<unknown>");

  auto all = list_metadatas(t.c.ks());
  ASSERT_TRUE(all);
  // plan.md is listed because the link makes its folder reachable. The name "bobs" is absent,
  // since the link's name takes its place.
  EXPECT_EQ(names_of(*all), (std::set<std::string>{"alice", "F", "Shared", "plan.md"}));
  for (const auto& f : *all) EXPECT_FALSE(model::as_link(f.file_type));

  // A link's own id gives the link.
  auto l = get_file_by_id(t.c.ks(), t.link);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->file_type, model::FileType{ft::Link{t.shared}});

  auto below = get_and_get_children_recursively(t.c.ks(), t.folder);
  ASSERT_TRUE(below);
  // The folder asked for is part of its own result and comes last: F itself, the share under its
  // link's name, and the document in it make three.
  ASSERT_EQ(below->size(), 3u);
  EXPECT_EQ(below->back().id, t.folder);
  EXPECT_EQ(names_of(*below), (std::set<std::string>{"F", "Shared", "plan.md"}));

  // Deleting the link hides the share again.
  ASSERT_TRUE(delete_file(t.c.ks(), t.link));
  EXPECT_TRUE(get_children(t.c.ks(), t.folder)->empty());
  EXPECT_EQ(names_of(*list_metadatas(t.c.ks())), (std::set<std::string>{"alice", "F"}));
}

// One child by its name is the one the listing shows under that name: a share under its link's
// name, a deleted file under none, and a name taken by no child gives nothing.
TEST(Listings, AChildByItsNameIsTheListingsOne) {
  SharedTree t;
  ASSERT_TRUE(create_file(t.c.ks(), "d.md", t.folder, ft::Document{}));
  ASSERT_TRUE(create_file(t.c.ks(), "sub", t.folder, ft::Folder{}));
  auto gone = create_file(t.c.ks(), "gone.md", t.folder, ft::Document{});
  ASSERT_TRUE(gone);
  ASSERT_TRUE(delete_file(t.c.ks(), gone->id));
  auto kids = get_children(t.c.ks(), t.folder);
  ASSERT_TRUE(kids);
  // The three are the share, d.md and sub; the deleted file is not among them.
  ASSERT_EQ(kids->size(), 3u);
  for (const auto& kid : *kids) {
    // The result has two layers: the outer one holds an error, the inner one is empty when no
    // child has the name. Both are tested before the file is compared.
    auto one = get_child_named(t.c.ks(), t.folder, kid.name);
    ASSERT_TRUE(one && *one) << kid.name;
    EXPECT_EQ(**one, kid) << kid.name;
  }
  // Each name misses for its own reason: a deleted file, the share's name in bob's tree, a file
  // one level deeper, a different case, and a name never used.
  for (const char* none : {"gone.md", "bobs", "plan.md", "D.md", "missing"}) {
    auto one = get_child_named(t.c.ks(), t.folder, none);
    ASSERT_TRUE(one) << none;
    EXPECT_FALSE(*one) << none;
  }
  // An unknown parent is an error, not an empty answer.
  EXPECT_EQ(tag_of(get_child_named(t.c.ks(), base::Uuid::new_v4(), "d.md")),
            KsErrTag::FileNonexistent);
}

TEST(Listings, DocumentsLinksAndDeletedFilesHaveNoChildren) {
  SharedTree t;
  auto doc = create_file(t.c.ks(), "d.md", t.folder, ft::Document{});
  ASSERT_TRUE(doc);
  auto sub = create_file(t.c.ks(), "sub", t.folder, ft::Folder{});
  ASSERT_TRUE(sub);
  // Gives sub a child before it is deleted, so the empty listing below comes from the deletion and
  // not from a folder that had nothing in it.
  ASSERT_TRUE(create_file(t.c.ks(), "x.md", sub->id, ft::Document{}));
  ASSERT_TRUE(delete_file(t.c.ks(), sub->id));
  for (const auto& id : {doc->id, t.link, sub->id}) {
    auto kids = get_children(t.c.ks(), id);
    ASSERT_TRUE(kids);
    EXPECT_TRUE(kids->empty());
  }
  // Only an id that is not stored fails; a deleted folder, whose record is still there, gives an
  // empty list.
  EXPECT_EQ(tag_of(get_children(t.c.ks(), base::Uuid::new_v4())), KsErrTag::FileNonexistent);
  auto only = get_and_get_children_recursively(t.c.ks(), doc->id);
  ASSERT_TRUE(only);
  // A live document yields itself, as a folder does.
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ(only->front().id, doc->id);
  // A deleted folder and a link yield nothing at all, not even their own entry.
  EXPECT_TRUE(get_and_get_children_recursively(t.c.ks(), sub->id)->empty());
  EXPECT_TRUE(get_and_get_children_recursively(t.c.ks(), t.link)->empty());
}

TEST(Listings, AnUnlinkedShareIsNotListed) {
  ServiceCore c;
  auto& bob = c.fx.user("bob");
  auto shared = c.fx.add(bob.root, "bobs", ft::Folder{});
  c.fx.share(shared, bob, c.me(), UserAccessMode::Read);
  c.store({shared});
  // The grant alone does not give the share a place in alice's tree; without a link of hers it
  // stays out of the list.
  EXPECT_EQ(names_of(*list_metadatas(c.ks())), (std::set<std::string>{"alice"}));
  // Reachable by id all the same: alice holds a grant.
  EXPECT_TRUE(get_file_by_id(c.ks(), shared));
}

struct AttachmentsTree {
  ServiceCore c;
  base::Uuid doc, folder, pic;
  explicit AttachmentsTree(bool list_attachments) : c(list_attachments) {
    doc = c.fx.add(c.root(), "x.md", ft::Document{});
    // The last argument ties the folder to its document. An ordinary folder made by create_file
    // can bear the same name without that tie, which the move test uses for a name clash.
    folder = c.fx.add(c.root(), "x-attachments", ft::Folder{}, nullptr, false, doc);
    pic = c.fx.add(folder, "pic.png", ft::Document{});
    c.store({doc, folder, pic});
  }
};

TEST(Listings, AttachmentsFoldersFollowTheSetting) {
  {
    AttachmentsTree t(false);
    EXPECT_EQ(names_of(*get_children(t.c.ks(), t.c.root())),
              (std::set<std::string>{"x.md"}));
    // Hiding the folder hides what is in it too: pic.png is missing here and appears in the list
    // once the setting is on.
    EXPECT_EQ(names_of(*list_metadatas(t.c.ks())), (std::set<std::string>{"alice", "x.md"}));
    // This call ignores the setting and returns the folder even while it is hidden from
    // get_children.
    EXPECT_EQ(names_of(*get_children_in_tx(t.c.ks(), t.c.root())),
              (std::set<std::string>{"x.md", "x-attachments"}));
    // Asked for by its own id, the hidden folder is still returned, but without pic.png below it.
    auto self = get_and_get_children_recursively(t.c.ks(), t.folder);
    ASSERT_TRUE(self);
    ASSERT_EQ(self->size(), 1u);
    EXPECT_EQ(self->front().id, t.folder);
  }
  {
    AttachmentsTree t(true);
    EXPECT_EQ(names_of(*get_children(t.c.ks(), t.c.root())),
              (std::set<std::string>{"x.md", "x-attachments"}));
    EXPECT_EQ(names_of(*list_metadatas(t.c.ks())),
              (std::set<std::string>{"alice", "x.md", "x-attachments", "pic.png"}));
  }
}

TEST(GetAttachmentsFolder, FoundNoneAndUnknown) {
  AttachmentsTree t(false);
  // The setting is off here, so the lookup by document finds the folder even though listings leave
  // it out.
  auto found = get_attachments_folder(t.c.ks(), t.doc);
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, t.folder);
  // A document with no attachments folder is a success with an empty value; only an unknown id is
  // an error.
  auto none = get_attachments_folder(t.c.ks(), t.pic);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(tag_of(get_attachments_folder(t.c.ks(), base::Uuid::new_v4())),
            KsErrTag::FileNonexistent);
  ASSERT_TRUE(delete_file(t.c.ks(), t.doc));
  auto after = get_attachments_folder(t.c.ks(), t.doc);
  // After the deletion the document's id is still known, so the answer is empty and not
  // FileNonexistent.
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(RenameFile, ChecksInOrderAndLengthInBytes) {
  ServiceCore c;
  auto doc = create_file(c.ks(), "a.md", c.root(), ft::Document{});
  ASSERT_TRUE(doc);
  const base::Uuid missing = base::Uuid::new_v4();
  // The rows fix the order of the checks. An overlong name on a missing file reports the length,
  // so length is tested before the lookup; an empty name on a missing file reports the file, so
  // the other name rules come after it. The accepted names stand last, so the refusals all meet
  // the file under its first name.
  const struct {
    base::Uuid id;
    std::string name;
    std::optional<KsErrTag> error;
  } cases[] = {
      {missing, std::string(231, 'x'), KsErrTag::FileNameTooLong},
      {doc->id, std::string(231, 'x'), KsErrTag::FileNameTooLong},
      {doc->id, repeat("é", 116), KsErrTag::FileNameTooLong},
      {missing, "", KsErrTag::FileNonexistent},
      {doc->id, "", KsErrTag::FileNameEmpty},
      {doc->id, "a/b", KsErrTag::FileNameContainsSlash},
      {doc->id, std::string("a\0b", 3), KsErrTag::FileNameInvalid},
      {doc->id, std::string(1, '\0'), KsErrTag::FileNameInvalid},
      {doc->id, repeat("é", 115), std::nullopt},
      {doc->id, std::string(230, 'x'), std::nullopt},
  };
  for (const auto& t : cases) {
    // Compares whole records and not just ids, because a rename that wrote something by mistake
    // would leave the set of ids as it was.
    const auto before = c.local_values();
    auto rx = core::subscribe(c.ks().events);
    auto r = rename_file(c.ks(), t.id, t.name);
    if (t.error) {
      EXPECT_EQ(tag_of(r), *t.error) << t.name;
      EXPECT_EQ(c.local_values(), before);
      EXPECT_TRUE(drain(rx).empty());
    } else {
      ASSERT_TRUE(r) << base::debug_string(r.error());
      // Read back through a separate call, so the name comes from what was stored.
      EXPECT_EQ(get_file_by_id(c.ks(), t.id)->name, t.name);
      EXPECT_EQ(drain(rx), one_user_change());
    }
  }
}

TEST(RenameFile, TheCurrentNameWritesANewVersion) {
  ServiceCore c;
  auto doc = create_file(c.ks(), "a.md", c.root(), ft::Document{});
  ASSERT_TRUE(doc);
  const auto before = c.local_values();
  ASSERT_TRUE(rename_file(c.ks(), doc->id, "a.md"));
  const auto after = c.local_values();
  // The new version replaces the old one under the same id, so the number of local records does
  // not grow.
  ASSERT_EQ(after.size(), before.size());
  // Metadata equality reads a name by its HMAC, so the same name compares equal; the new
  // version shows in its fresh ciphertext and its new signature.
  auto stored = [&](const std::vector<model::SignedMeta>& all) {
    for (const auto& m : all)
      if (model::meta_id(m.timestamped_value.value) == doc->id) return m;
    // The lambda must return a record in any case; this marks the test as failed first, so the
    // fallback cannot pass for a real match.
    ADD_FAILURE() << "no stored version";
    return all.front();
  };
  const auto old_version = stored(before);
  const auto new_version = stored(after);
  EXPECT_EQ(model::meta_name(old_version.timestamped_value.value).hmac,
            model::meta_name(new_version.timestamped_value.value).hmac);
  EXPECT_NE(model::meta_name(old_version.timestamped_value.value).encrypted_value.nonce,
            model::meta_name(new_version.timestamped_value.value).encrypted_value.nonce);
  EXPECT_NE(old_version.signature, new_version.signature);
  EXPECT_EQ(get_file_by_id(c.ks(), doc->id)->name, "a.md");
}

TEST(RenameFile, AnAttachmentsFolderKeepsItsName) {
  AttachmentsTree t(true);
  EXPECT_EQ(tag_of(rename_file(t.c.ks(), t.folder, "y")), KsErrTag::AttachmentsFolderFixed);
  // The folder already lies in the root, so even a move that would change nothing is refused.
  EXPECT_EQ(tag_of(move_file(t.c.ks(), t.folder, t.c.root())), KsErrTag::AttachmentsFolderFixed);
}

TEST(ChangesThroughALink, RenameMoveAndDeleteActOnTheLink) {
  SharedTree t;
  // Copied by value before any change, to be compared with the stored record at the end.
  const auto shared_before = *t.c.fx.meta(t.shared);
  // The id passed here and in the move and delete below is that of bob's folder, yet each change
  // lands on alice's link, as the lookups of the link's id show.
  ASSERT_TRUE(rename_file(t.c.ks(), t.shared, "Renamed"));
  EXPECT_EQ(get_file_by_id(t.c.ks(), t.link)->name, "Renamed");
  auto other = create_file(t.c.ks(), "G", t.c.root(), ft::Folder{});
  ASSERT_TRUE(other);
  ASSERT_TRUE(move_file(t.c.ks(), t.shared, other->id));
  EXPECT_EQ(get_file_by_id(t.c.ks(), t.link)->parent, other->id);
  auto kids = get_children(t.c.ks(), other->id);
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ((*kids)[0].id, t.shared);
  ASSERT_TRUE(delete_file(t.c.ks(), t.shared));
  EXPECT_EQ(tag_of(get_file_by_id(t.c.ks(), t.link)), KsErrTag::FileNonexistent);
  // The shared folder itself never changed.
  auto tx = core::ro_transaction(t.c.ks());
  // No local record means that none of the three calls staged a change to bob's folder; the next
  // check confirms that its last-synced record is the same too.
  EXPECT_EQ(tx->table<core::kLocalMetadata>().get(t.shared), nullptr);
  EXPECT_EQ(*tx->table<core::kBaseMetadata>().get(t.shared), shared_before);
}

TEST(MoveFile, DestinationChecksAndTheSameFolder) {
  ServiceCore c;
  auto a = create_file(c.ks(), "a", c.root(), ft::Folder{});
  auto doc = create_file(c.ks(), "d.md", a->id, ft::Document{});
  auto dead = create_file(c.ks(), "dead", c.root(), ft::Folder{});
  // Must be made while its parent is still alive. It is never deleted itself, so it stands for a
  // destination that is dead only through a folder above it.
  auto under_dead = create_file(c.ks(), "under", dead->id, ft::Folder{});
  ASSERT_TRUE(delete_file(c.ks(), dead->id));
  // An unknown destination gets the same tag here as a deleted one, unlike in create_file, where
  // an unknown parent gives FileNonexistent.
  for (const auto& dest : {dead->id, under_dead->id, base::Uuid::new_v4()}) {
    const auto before = c.local_values();
    EXPECT_EQ(tag_of(move_file(c.ks(), doc->id, dest)), KsErrTag::FileParentNonexistent);
    EXPECT_EQ(c.local_values(), before);
  }
  EXPECT_EQ(tag_of(move_file(c.ks(), base::Uuid::new_v4(), a->id)), KsErrTag::FileNonexistent);
  // The document is already in this folder; such a move is accepted and not reported as an error.
  ASSERT_TRUE(move_file(c.ks(), doc->id, a->id));
  ASSERT_TRUE(move_file(c.ks(), doc->id, c.root()));
  EXPECT_EQ(get_file_by_id(c.ks(), doc->id)->parent, c.root());
  EXPECT_EQ(*get_path_by_id(c.ks(), doc->id), "/d.md");
}

TEST(MoveFile, TheAttachmentsFolderMovesAlongUnderAFreeName) {
  AttachmentsTree t(true);
  auto dest = create_file(t.c.ks(), "dest", t.c.root(), ft::Folder{});
  // An ordinary folder takes the name first, so the attachments folder cannot keep it on arrival
  // and becomes "x-attachments 2".
  ASSERT_TRUE(create_file(t.c.ks(), "x-attachments", dest->id, ft::Folder{}));
  ASSERT_TRUE(move_file(t.c.ks(), t.doc, dest->id));
  auto moved = get_file_by_id(t.c.ks(), t.folder);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->parent, dest->id);
  EXPECT_EQ(moved->name, "x-attachments 2");
  // The picture was not moved itself. Its path is built from the folders above it, so it follows
  // both the move and the new number.
  EXPECT_EQ(*get_path_by_id(t.c.ks(), t.pic), "/dest/x-attachments 2/pic.png");
}

TEST(DeleteFile, OnlyTheFolderCarriesTheFlag) {
  ServiceCore c;
  auto f = create_file(c.ks(), "f", c.root(), ft::Folder{});
  auto child = create_file(c.ks(), "c.md", f->id, ft::Document{});
  auto rx = core::subscribe(c.ks().events);
  ASSERT_TRUE(delete_file(c.ks(), f->id));
  // Deleting a folder with a child in it reports one change, not one for each file.
  EXPECT_EQ(drain(rx), one_user_change());
  // The child is gone to callers although its record is untouched: whether a file counts as
  // deleted depends on the folders above it as well as on its own flag.
  EXPECT_EQ(tag_of(get_file_by_id(c.ks(), child->id)), KsErrTag::FileNonexistent);
  {
    // The read transaction must end before the next service opens its write transaction.
    auto tx = core::ro_transaction(c.ks());
    EXPECT_FALSE(
        model::meta_is_deleted(tree::meta_of(*tx->table<core::kLocalMetadata>().get(child->id))));
    EXPECT_TRUE(model::meta_is_deleted(tree::meta_of(*tx->table<core::kLocalMetadata>().get(f->id))));
  }
  EXPECT_EQ(tag_of(delete_file(c.ks(), base::Uuid::new_v4())), KsErrTag::FileNonexistent);
}

base::Bytes bytes(std::string_view s) {
  return base::Bytes(s.begin(), s.end());
}

TEST(DuplicateFile, NumbersTheCopyAndCopiesTheContent) {
  ServiceCore c;
  auto f = create_file(c.ks(), "f", c.root(), ft::Folder{});
  auto x = create_file(c.ks(), "x.md", f->id, ft::Document{});
  ASSERT_TRUE(write_document(c.ks(), x->id, bytes("hello")));
  auto first = duplicate_file(c.ks(), x->id);
  ASSERT_TRUE(first) << base::debug_string(first.error());
  EXPECT_EQ(first->name, "x copy.md");
  EXPECT_EQ(first->parent, f->id);
  auto second = duplicate_file(c.ks(), x->id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "x copy 2.md");
  EXPECT_EQ(*read_document(c.ks(), second->id, false), bytes("hello"));
  // The source is itself a numbered copy. Its "copy 2" is counted on to "x copy 3.md" and does not
  // grow into "x copy 2 copy.md".
  auto third = duplicate_file(c.ks(), second->id);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->name, "x copy 3.md");
  EXPECT_EQ(*read_document(c.ks(), third->id, false), bytes("hello"));
  // The record describes the copy as created, before its content.
  EXPECT_EQ(third->size_bytes, 1000u);
}

TEST(DuplicateFile, OnlyDocuments) {
  SharedTree t;
  // The link is refused for what it is; its target is not looked at in its place.
  for (const auto& id : {t.folder, t.link})
    EXPECT_EQ(tag_of(duplicate_file(t.c.ks(), id)), KsErrTag::FileNotDocument);
  EXPECT_EQ(tag_of(duplicate_file(t.c.ks(), base::Uuid::new_v4())), KsErrTag::FileNonexistent);
}

TEST(DuplicateFile, ASharedDocumentIsCopiedBesideItsLink) {
  ServiceCore c;
  auto& bob = c.fx.user("bob");
  // Named differently from the link below, so the name of the copy shows which of the two it was
  // derived from.
  auto plan = c.fx.add(bob.root, "plan-original.md", ft::Document{});
  c.fx.share(plan, bob, c.me(), UserAccessMode::Write);
  c.store({plan});
  auto f = create_file(c.ks(), "F", c.root(), ft::Folder{});
  ASSERT_TRUE(create_file(c.ks(), "Plan.md", f->id, ft::Link{plan}));
  // Alice can write to bob's document because the share above grants her Write.
  ASSERT_TRUE(write_document(c.ks(), plan, bytes("shared words")));
  auto copy = duplicate_file(c.ks(), plan);
  ASSERT_TRUE(copy) << base::debug_string(copy.error());
  EXPECT_EQ(copy->name, "Plan copy.md");
  // The copy goes into the folder that holds the link, which is alice's, and not into bob's root,
  // where the document itself lies.
  EXPECT_EQ(copy->parent, f->id);
  EXPECT_EQ(copy->owner, get_file_by_id(c.ks(), f->id)->owner);
  EXPECT_EQ(*read_document(c.ks(), copy->id, false), bytes("shared words"));
}

TEST(DuplicateFile, AFailedContentWriteTakesTheCopyBack) {
  ServiceCore c;
  auto x = create_file(c.ks(), "x.md", c.root(), ft::Document{});
  ASSERT_TRUE(x);
  const auto before = c.local_values();
  // Reading succeeds and writing fails, so the copy has already been created when the error comes
  // and must be removed again.
  DuplicateContent failing{
      [](const core::Ks&, const base::Uuid&) -> Result<base::Bytes> { return bytes("body"); },
      [](const core::Ks&, const base::Uuid&, base::ByteView) -> Result<void> {
        return fail(KsErrKind::ServerUnreachable);
      }};
  auto rx = core::subscribe(c.ks().events);
  EXPECT_EQ(tag_of(duplicate_file(c.ks(), x->id, failing)), KsErrTag::ServerUnreachable);
  // Whole records are compared, so a copy left behind with a deleted flag would fail here; its
  // record has to be gone.
  EXPECT_EQ(c.local_values(), before);
  EXPECT_EQ(names_of(*get_children(c.ks(), c.root())), (std::set<std::string>{"x.md"}));
  // Listeners that saw the copy appear learn that it went again.
  EXPECT_EQ(drain(rx).size(), 2u);

  // A failed read stops before anything is created.
  DuplicateContent unreadable{[](const core::Ks&, const base::Uuid&) -> Result<base::Bytes> {
                                return fail(KsErrKind::ServerUnreachable);
                              },
                              failing.write};
  EXPECT_EQ(tag_of(duplicate_file(c.ks(), x->id, unreadable)), KsErrTag::ServerUnreachable);
  EXPECT_EQ(c.local_values(), before);
}

}  // namespace
}  // namespace ks::service
