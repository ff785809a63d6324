// Creating, writing, renaming, moving, deleting and sharing, in service and staging forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ks/model/err_test_support.h"
#include "ks/tree/edits.h"
#include "ks/tree/edits_share.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_test_fixture.h"

namespace ks::tree {
namespace {

using ks::test_support::tag_of;

using tree::testing::TreeFixture;
using Folder = model::file_type::Folder;
using Document = model::file_type::Document;


// Drives the tree's edit functions through a fixture with two users and checks the metadata, keys
// and error tags that result. An edit goes through a view from the fixture, and its result is read
// back from the fixture's stored metadata, so a check sees what was committed and not just what
// was returned. The merge's staging forms work on a second layer put over such a view, and their
// results are read from that layer. The later tests withdraw shares, where a single call may also
// move files back, rename them and delete links.
constexpr CommitWithoutValidation kUncheckedCommit{};

struct Edits : ::testing::Test {
  // Must stay the first member: alice and bob are references initialised from it, and members are
  // initialised in declaration order. The references are kept for the whole test, so the fixture
  // may not relocate its users when a further one, such as carol, is added.
  TreeFixture fx;
  tree::testing::FixtureUser& alice = fx.user("alice");
  tree::testing::FixtureUser& bob = fx.user("bob");

  // Reads the name with alice's keychain, so it suits only files whose key alice can reach. Names
  // in bob's tree are read through a view and bob's keys instead.
  std::string name(const base::Uuid& id) {
    auto v = fx.local_view();
    return *file_name(v, id, alice.keys());
  }
  // Returns a reference into the stored metadata. Copy out what has to outlive a later edit of the
  // same file, as the tests do with ids.
  const model::Meta& m(const base::Uuid& id) { return meta_of(*fx.meta(id)); }
  // Creates a file as alice, whoever owns the parent. A failure is reported without stopping the
  // test, and the id is returned all the same, so later checks on it may fail as a consequence.
  base::Uuid create(const base::Uuid& parent, std::string_view n, model::FileType t = Document{}) {
    auto v = fx.local_view();
    auto id = base::Uuid::new_v4();
    auto key = model::new_aes_key();
    // The key is recorded under the id so that tests can later compare wrapped keys, HMACs and
    // grants with fx.keys.at(id).
    fx.keys[id] = key;
    auto r = stage_create(v, id, key, parent, n, std::move(t), alice.keys(), kUncheckedCommit);
    EXPECT_TRUE(r) << base::debug_string(r.error());
    return id;
  }
};

TEST_F(Edits, CreateChecksNamesAndParents) {
  auto v = fx.local_view();
  auto made = create(alice.root, "notes.md");
  EXPECT_NE(fx.local.get(made), nullptr);  // in the local changes
  const model::Meta& nm = m(made);
  EXPECT_FALSE(model::is_v2(nm));
  EXPECT_EQ(meta_owner(nm), alice.pk);
  EXPECT_TRUE(meta_user_access_keys(nm).empty());
  // A new document has neither size nor HMAC until its first write sets both.
  EXPECT_FALSE(meta_doc_size(nm) || meta_doc_hmac(nm));
  EXPECT_EQ(name(made), "notes.md");

  struct Case {
    std::string name;
    base::Uuid parent;
    KsErrTag want;
  } cases[] = {{"", alice.root, KsErrTag::FileNameEmpty},
               {"x/y", alice.root, KsErrTag::FileNameContainsSlash},
               {"z", base::Uuid::new_v4(), KsErrTag::FileNonexistent}};
  // Each case uses a fresh id and key, so a refusal can come only from the name or the parent. An
  // unknown parent gives FileNonexistent here, while a parent that exists but is deleted gives
  // FileParentNonexistent below.
  for (const auto& c : cases) {
    auto r = stage_create(v, base::Uuid::new_v4(), model::new_aes_key(), c.parent, c.name,
                          Document{}, alice.keys(), kUncheckedCommit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(tag_of(r.error()), c.want) << c.name;
  }
  auto gone = create(alice.root, "gone", Folder{});
  auto v2 = fx.local_view();
  ASSERT_TRUE(stage_delete(v2, gone, alice.keys(), kUncheckedCommit));
  auto r = stage_create(v2, base::Uuid::new_v4(), model::new_aes_key(), gone, "in", Document{},
                        alice.keys(), kUncheckedCommit);
  EXPECT_EQ(tag_of(r.error()), KsErrTag::FileParentNonexistent);
  // The merge's form stages into its tree and leaves the local changes alone.
  CachingTree merge(stage(fx.local_view(), MetaList{}));
  auto staged = stage_new_file_staged(merge, base::Uuid::new_v4(), model::new_aes_key(), alice.root,
                                      "conflict.md", Document{}, std::nullopt, alice.keys());
  ASSERT_TRUE(staged);
  // Exactly one change lies in the upper layer: the fixture's local changes are part of the base
  // under it and are not counted.
  EXPECT_EQ(merge.tree().staged().size(), 1u);
  EXPECT_EQ(fx.local.get(*staged), nullptr);
}

TEST_F(Edits, CreateAtPath) {
  auto v = fx.local_view();
  // The path "/" has no pieces to make, so the call answers with the root itself and stages
  // nothing, as the next line confirms.
  EXPECT_EQ(*stage_create_at_path(v, "/", alice.root, alice.keys(), kUncheckedCommit), alice.root);
  EXPECT_EQ(fx.local.get().size(), 0u);
  for (const char* bad : {"", "/a//b"})
    EXPECT_EQ(tag_of(stage_create_at_path(v, bad, alice.root, alice.keys(), kUncheckedCommit).error()),
              KsErrTag::PathContainsEmptyFileName);

  // The trailing slash decides the kind of the last piece: "/a/b/" ends in a folder, while "a/b/c"
  // below ends in a document. Pieces before the last are folders in either case.
  auto b = stage_create_at_path(v, "/a/b/", alice.root, alice.keys(), kUncheckedCommit);
  ASSERT_TRUE(b);
  EXPECT_TRUE(model::is_folder(meta_file_type(m(*b))));
  EXPECT_EQ(*path_of(v, *b, alice.keys()), "/a/b/");
  auto c = stage_create_at_path(v, "a/b/c", alice.root, alice.keys(), kUncheckedCommit);  // no leading "/"
  ASSERT_TRUE(c);
  EXPECT_TRUE(model::is_document(meta_file_type(m(*c))));
  EXPECT_EQ(meta_parent(m(*c)), *b);

  // The conflict carries the id of the file already at the path, so a caller can tell which file
  // is in the way. Walking on through a document is a different failure, which names that
  // document.
  auto again = stage_create_at_path(v, "/a/b/c", alice.root, alice.keys(), kUncheckedCommit);
  ASSERT_FALSE(again);
  ASSERT_NE(again.error().kind().validation_failure(), nullptr);
  EXPECT_EQ(*again.error().kind().validation_failure(), ValidationFailure::path_conflict({*c}));
  auto through_doc = stage_create_at_path(v, "/a/b/c/x", alice.root, alice.keys(), kUncheckedCommit);
  EXPECT_EQ(*through_doc.error().kind().validation_failure(),
            ValidationFailure::non_folder_with_children(*c));

  // A deleted "c" does not count: a new one is made.
  ASSERT_TRUE(stage_delete(v, *c, alice.keys(), kUncheckedCommit));
  auto c2 = stage_create_at_path(v, "/a/b/c", alice.root, alice.keys(), kUncheckedCommit);
  ASSERT_TRUE(c2);
  EXPECT_NE(*c2, *c);
}

TEST_F(Edits, CreateAtPathThroughLinks) {
  auto ro = fx.add(alice.root, "ro", Folder{});
  auto rw = fx.add(alice.root, "rw", Folder{});
  fx.share(ro, alice, bob, model::UserAccessMode::Read);
  fx.share(rw, alice, bob, model::UserAccessMode::Write);
  fx.add(bob.root, "ro", model::file_type::Link{ro});
  fx.add(bob.root, "rw", model::file_type::Link{rw});
  auto v = fx.local_view();
  EXPECT_EQ(tag_of(stage_create_at_path(v, "/ro/x", bob.root, bob.keys(), kUncheckedCommit).error()),
            KsErrTag::InsufficientPermission);
  // The walk steps from bob's link to its target, so the new file's parent is alice's folder and
  // not the link. The same walk through "ro" is refused because bob holds only Read on that
  // target.
  auto x = stage_create_at_path(v, "/rw/x", bob.root, bob.keys(), kUncheckedCommit);
  ASSERT_TRUE(x) << base::debug_string(x.error());
  EXPECT_EQ(meta_parent(m(*x)), rw);
  EXPECT_EQ(meta_owner(m(*x)), alice.pk);  // the folder's owner
}

// The commit step of the services, counting its calls and the changes handed to it.
struct CountingCommit {
  // The counters are pointers because the call operator is const, and because copies of this
  // object must add to the same totals.
  int* calls;
  std::size_t* changes;
  template <class Tree>
  Result<void> operator()(CachingTree<Tree>& tree, std::vector<model::SignedMeta> list,
                          const model::PublicKey& pk) const {
    // Both counts are taken before validation, so a refused list is counted too. The size has to
    // be read before the list is moved into the real commit, after which its contents are
    // unspecified.
    ++*calls;
    *changes += list.size();
    return ValidateAndCommit{}(tree, std::move(list), pk);
  }
};

TEST_F(Edits, CreateAtPathValidatesTheMissingPiecesOnceAndTogether) {
  int calls = 0;
  std::size_t changes = 0;
  CountingCommit commit{&calls, &changes};
  auto v = fx.local_view();
  // Four pieces are new here (p, q, r and s.md), which makes 4 changes in one commit. The next
  // path finds p and q and adds only t, so the totals become 2 calls and 4 + 1 = 5 changes.
  auto s = stage_create_at_path(v, "/p/q/r/s.md", alice.root, alice.keys(), commit);
  ASSERT_TRUE(s) << base::debug_string(s.error());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(changes, 4u);
  EXPECT_EQ(*path_of(v, *s, alice.keys()), "/p/q/r/s.md");
  auto t = stage_create_at_path(v, "/p/q/t/", alice.root, alice.keys(), commit);
  ASSERT_TRUE(t);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(changes, 5u);  // only "t" was missing

  // A piece refused by validation (its encrypted name too long) leaves the pieces before it
  // unmade as well.
  const auto before = fx.local.get().size();
  // Here "p" exists while "new", the 240-character name and "x.md" do not. Were the pieces
  // committed one at a time, "new" would remain after the refusal and the local changes would have
  // grown by one.
  auto refused = stage_create_at_path(v, "/p/new/" + std::string(240, 'n') + "/x.md", alice.root,
                                      alice.keys(), commit);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().kind().validation_failure(), nullptr);
  EXPECT_EQ(refused.error().kind().validation_failure()->tag(),
            ValidationFailure::FileNameTooLong);
  EXPECT_EQ(fx.local.get().size(), before);
}

TEST_F(Edits, CreateAtPathMayAcceptAnExistingEndOfTheAskedKind) {
  auto v = fx.local_view();
  auto made = stage_create_at_path(v, "/n/a.md", alice.root, alice.keys(), kUncheckedCommit);
  ASSERT_TRUE(made) << base::debug_string(made.error());
  // The ids are copied because later edits may replace the metadata they are read from.
  const base::Uuid doc = *made;
  const base::Uuid n = meta_parent(m(doc));
  const auto accept = ExistingPathEnd::AcceptSameKind;
  struct Case {
    std::string path;
    ExistingPathEnd existing;
    std::optional<base::Uuid> gives;  // none: PathConflict
  };
  // A trailing slash asks for a folder and its absence for a document. AcceptSameKind gives back
  // the existing id only when the kind found matches the kind asked for; with Conflict even a
  // matching end is refused.
  const std::vector<Case> cases = {
      {"/n/a.md", accept, doc},
      {"n/", accept, n},
      {"/n", accept, std::nullopt},        // a folder where a document is asked for
      {"/n/a.md/", accept, std::nullopt},  // and the other way round
      {"/n/a.md", ExistingPathEnd::Conflict, std::nullopt},
      {"/n/", ExistingPathEnd::Conflict, std::nullopt},
  };
  const auto staged = fx.local.get().size();
  for (const auto& c : cases) {
    // Starts as true so that the check below proves the call wrote false, on refusal as well as on
    // acceptance.
    bool created = true;
    auto r = stage_create_at_path(v, c.path, alice.root, alice.keys(), kUncheckedCommit,
                                  c.existing, &created);
    EXPECT_FALSE(created) << c.path;
    if (c.gives) {
      ASSERT_TRUE(r) << c.path << base::debug_string(r.error());
      EXPECT_EQ(*r, *c.gives) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      ASSERT_NE(r.error().kind().validation_failure(), nullptr) << c.path;
      EXPECT_EQ(r.error().kind().validation_failure()->tag(), ValidationFailure::PathConflict);
    }
  }
  EXPECT_EQ(fx.local.get().size(), staged);

  // A link stands for its target (bob's tree; the fixture's one table holds both users, so
  // alice's walks come after).
  auto rw = fx.add(alice.root, "rw", Folder{});
  fx.share(rw, alice, bob, model::UserAccessMode::Write);
  fx.add(bob.root, "rw", model::file_type::Link{rw});
  auto bobs = fx.local_view();
  EXPECT_EQ(*stage_create_at_path(bobs, "/rw/", bob.root, bob.keys(), kUncheckedCommit, accept),
            rw);
}

TEST_F(Edits, CreateAtPathNeverMakesAPieceNamedDotOrDotDotOrHoldingNul) {
  auto v = fx.local_view();
  ASSERT_TRUE(stage_create_at_path(v, "/p/", alice.root, alice.keys(), kUncheckedCommit));
  const auto staged = fx.local.get().size();
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL: "/p/a\0b.md"s has 9 characters, while a conversion from a
  // plain literal would stop at "/p/a", an acceptable path. In "/q/./r/" the piece "q" is itself
  // fine and new, so the unchanged count afterwards also shows that nothing before the bad piece
  // was staged.
  for (const std::string& path : {"/p/../x.md"s, "./y.md"s, "/p/.."s, "/q/./r/"s, "/."s,
                                  "/p/a\0b.md"s, "/\0/c.md"s}) {
    auto r = stage_create_at_path(v, path, alice.root, alice.keys(), kUncheckedCommit);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(tag_of(r.error()), KsErrTag::FileNameInvalid) << path;
  }
  EXPECT_EQ(fx.local.get().size(), staged);
  // One that is there already (made elsewhere) is an ordinary folder on the way.
  auto dots = fx.add(alice.root, "..", Folder{});
  auto v2 = fx.local_view();
  auto z = stage_create_at_path(v2, "/../z.md", alice.root, alice.keys(), kUncheckedCommit);
  ASSERT_TRUE(z) << base::debug_string(z.error());
  EXPECT_EQ(meta_parent(m(*z)), dots);
}

TEST_F(Edits, FreeNamesAndAttachmentsFolders) {
  auto trip = create(alice.root, "Trip.md");
  auto taken = create(alice.root, "Trip-attachments", Folder{});
  auto gone = create(alice.root, "Trip-attachments 2", Folder{});
  {
    auto v = fx.local_view();
    ASSERT_TRUE(stage_delete(v, gone, alice.keys(), kUncheckedCommit));
    // The number goes before the extension, giving "Trip 2.md" and not "Trip.md 2". The optional
    // id names a file whose own name is to be ignored, which lets a file keep its name when
    // nothing else has it.
    EXPECT_EQ(*next_free_name(v, alice.root, model::parse_name_components("Trip.md"), std::nullopt,
                              alice.keys()),
              "Trip 2.md");
    EXPECT_EQ(
        *next_free_name(v, alice.root, model::parse_name_components("Trip.md"), trip, alice.keys()),
        "Trip.md");  // its own name does not count
    // No one else can write to the document yet, so no folder is needed. The answer changes to
    // true only after bob's grant is Write, and back to false once the folder exists.
    EXPECT_FALSE(*needs_attachments_folder(v, trip, alice.pk));
  }
  fx.share(trip, alice, bob, model::UserAccessMode::Read, true);
  {
    auto v = fx.local_view();
    EXPECT_FALSE(*needs_attachments_folder(v, trip, alice.pk));  // read-only share
    EXPECT_FALSE(*needs_attachments_folder(v, trip, bob.pk));    // not bob's document
  }
  fx.share(trip, alice, bob, model::UserAccessMode::Write, true);
  auto v = fx.local_view();
  EXPECT_TRUE(*needs_attachments_folder(v, trip, alice.pk));
  auto folder = stage_attachments_folder(v, base::Uuid::new_v4(), model::new_aes_key(), trip,
                                         alice.keys(), kUncheckedCommit);
  ASSERT_TRUE(folder) << base::debug_string(folder.error());
  // "Trip-attachments" is held by an ordinary folder. A matching name alone does not make that
  // folder the document's own; the link is the attachment reference checked next.
  EXPECT_EQ(name(*folder), "Trip-attachments 2");  // the deleted one does not count
  ASSERT_NE(meta_attachment_of(m(*folder)), nullptr);
  EXPECT_EQ(meta_attachment_of(m(*folder))->id, trip);
  EXPECT_FALSE(*needs_attachments_folder(v, trip, alice.pk));
  (void)taken;

  EXPECT_EQ(tag_of(stage_attachments_folder(v, base::Uuid::new_v4(), model::new_aes_key(),
                                            alice.root, alice.keys(), kUncheckedCommit)
                       .error()),
            KsErrTag::FileNotDocument);
  // A document seen only through a share has no parent in the tree.
  CachingTree only_doc(stage(MetaList({*fx.meta(trip)}), MetaList{}));
  EXPECT_EQ(tag_of(stage_attachments_folder(only_doc, base::Uuid::new_v4(), model::new_aes_key(),
                                            trip, bob.keys(), kUncheckedCommit)
                       .error()),
            KsErrTag::InsufficientPermission);
  // Deleting the document ends its need for a folder, and asking for one is then refused as if the
  // document did not exist.
  ASSERT_TRUE(stage_delete(v, trip, alice.keys(), kUncheckedCommit));
  EXPECT_FALSE(*needs_attachments_folder(v, trip, alice.pk));
  EXPECT_EQ(tag_of(stage_attachments_folder(v, base::Uuid::new_v4(), model::new_aes_key(), trip,
                                            alice.keys(), kUncheckedCommit)
                       .error()),
            KsErrTag::FileNonexistent);
}

TEST_F(Edits, WritesGoToDocumentsThroughOneLink) {
  auto doc = create(alice.root, "d.md");
  auto folder = create(alice.root, "f", Folder{});
  auto link = create(alice.root, "l", model::file_type::Link{doc});
  // A link to a link: the write follows one step, arrives at "l", which is itself a link, and is
  // refused as not being a document. The dangling link fails differently, with FileNonexistent,
  // because its target cannot be found.
  auto link2 = create(alice.root, "l2", model::file_type::Link{link});
  auto dangling = create(alice.root, "l3", model::file_type::Link{base::Uuid::new_v4()});
  auto v = fx.local_view();
  model::Hmac h{};
  h.fill(7);
  // This form takes the HMAC and size as given: the filled bytes and 55 match no content. The
  // content form further down derives both from the bytes it is handed.
  ASSERT_TRUE(stage_write_document(v, link, h, 55, alice.keys(), kUncheckedCommit));
  EXPECT_EQ(meta_doc_hmac(m(doc)), h);
  EXPECT_EQ(meta_doc_size(m(doc)), 55u);
  EXPECT_FALSE(meta_doc_size(m(link)));
  EXPECT_EQ(tag_of(stage_write_document(v, folder, h, 1, alice.keys(), kUncheckedCommit).error()),
            KsErrTag::FileNotDocument);
  EXPECT_EQ(tag_of(stage_write_document(v, link2, h, 1, alice.keys(), kUncheckedCommit).error()),
            KsErrTag::FileNotDocument);
  EXPECT_EQ(tag_of(stage_write_document(v, dangling, h, 1, alice.keys(), kUncheckedCommit).error()),
            KsErrTag::FileNonexistent);

  // Content: doc_size is the ciphertext's length and doc_hmac the plaintext's HMAC; the body is
  // the document's stored form under the file key, which the tree reads back.
  const base::Bytes content{'h', 'e', 'l', 'l', 'o'};
  auto body = stage_write_document_content(v, doc, content, alice.keys());
  ASSERT_TRUE(body);
  EXPECT_EQ(meta_doc_size(m(doc)), body->value.size());
  EXPECT_EQ(meta_doc_hmac(m(doc)), model::hmac_sha256(fx.keys.at(doc), {content}));
  auto stored = model::decrypt_checked_document(fx.keys.at(doc), *body, *meta_doc_hmac(m(doc)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, content);
  auto plain = decrypt_document_in_tree(v, doc, *body, alice.keys());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, content);
}

TEST_F(Edits, RenameAndMove) {
  auto a = create(alice.root, "a", Folder{});
  auto doc = create(a, "d.md");
  auto v = fx.local_view();
  EXPECT_EQ(tag_of(stage_rename(v, doc, "", alice.keys(), kUncheckedCommit).error()),
            KsErrTag::FileNameEmpty);
  EXPECT_EQ(tag_of(stage_rename(v, doc, "a/b", alice.keys(), kUncheckedCommit).error()),
            KsErrTag::FileNameContainsSlash);
  ASSERT_TRUE(stage_rename(v, doc, "e.md", alice.keys(), kUncheckedCommit));
  EXPECT_EQ(name(doc), "e.md");
  // The HMAC is keyed with the parent folder's key and covers the encoded name. Equal names in
  // different folders therefore have different HMACs, and a move has to recompute it even when the
  // name stays the same.
  EXPECT_EQ(meta_name(m(doc)).hmac,
            *model::hmac_sha256(fx.keys.at(a), {ks::encoding::encode_fixed(std::string("e.md"))}));

  // Moving into a folder of another user gives the file and its live descendants that owner;
  // a descendant under a deleted folder keeps its owner.
  auto theirs = fx.add(bob.root, "theirs", Folder{});
  fx.share(theirs, bob, alice, model::UserAccessMode::Write);
  auto sub = create(a, "sub", Folder{});
  auto live = create(sub, "live.md");
  auto dead_dir = create(sub, "dead", Folder{});
  auto under_dead = create(dead_dir, "x.md");
  auto v2 = fx.local_view();
  ASSERT_TRUE(stage_delete(v2, dead_dir, alice.keys(), kUncheckedCommit));
  auto v3 = fx.local_view();
  ASSERT_TRUE(stage_move(v3, a, theirs, alice.keys(), kUncheckedCommit));
  EXPECT_EQ(meta_parent(m(a)), theirs);
  for (auto id : {a, doc, sub, live}) EXPECT_EQ(meta_owner(m(id)), bob.pk);
  EXPECT_EQ(meta_owner(m(under_dead)), alice.pk);
  EXPECT_EQ(meta_owner(m(dead_dir)), alice.pk);
  // A move does not change the folder's own key; it only wraps that key under the new parent's
  // key. This is why the files below it stay readable, and why alice can still read the name
  // through her Write grant on "theirs".
  EXPECT_EQ(*model::aes_decrypt(fx.keys.at(theirs), meta_folder_access_key(m(a))), fx.keys.at(a));
  EXPECT_EQ(name(a), "a");

  auto gone = create(alice.root, "gone", Folder{});
  auto v4 = fx.local_view();
  ASSERT_TRUE(stage_delete(v4, gone, alice.keys(), kUncheckedCommit));
  EXPECT_EQ(tag_of(stage_move(v4, doc, gone, alice.keys(), kUncheckedCommit).error()),
            KsErrTag::FileParentNonexistent);
  // For a move, an unknown target and a deleted one give the same error, unlike creation, where an
  // unknown parent is FileNonexistent.
  EXPECT_EQ(tag_of(stage_move(v4, doc, base::Uuid::new_v4(), alice.keys(), kUncheckedCommit).error()),
            KsErrTag::FileParentNonexistent);
  // The top of a share has no parent in the tree: no rename.
  CachingTree only(stage(MetaList({*fx.meta(theirs)}), MetaList{}));
  EXPECT_EQ(tag_of(stage_rename(only, theirs, "x", alice.keys(), kUncheckedCommit).error()),
            KsErrTag::InsufficientPermission);
}

TEST_F(Edits, AttachmentsFoldersFollowTheirDocument) {
  auto trip = create(alice.root, "Trip.md");
  fx.share(trip, alice, bob, model::UserAccessMode::Write, true);
  auto dest = create(alice.root, "dest", Folder{});
  // Occupies the name the attachments folder would bring along, so that the move below has to
  // choose "Trip-attachments 2" in the new parent.
  create(dest, "Trip-attachments", Folder{});
  auto v = fx.local_view();
  auto folder = stage_attachments_folder(v, base::Uuid::new_v4(), model::new_aes_key(), trip,
                                         alice.keys(), kUncheckedCommit);
  ASSERT_TRUE(folder);
  EXPECT_EQ(tag_of(stage_rename(v, *folder, "x", alice.keys(), kUncheckedCommit).error()),
            KsErrTag::AttachmentsFolderFixed);
  EXPECT_EQ(tag_of(stage_move(v, *folder, dest, alice.keys(), kUncheckedCommit).error()),
            KsErrTag::AttachmentsFolderFixed);
  // Only the document is named in the move; its attachments folder goes with it in the same edit.
  // Users cannot move or rename that folder on its own, as the two refusals above show.
  ASSERT_TRUE(stage_move(v, trip, dest, alice.keys(), kUncheckedCommit));
  EXPECT_EQ(meta_parent(m(*folder)), dest);
  EXPECT_EQ(name(*folder), "Trip-attachments 2");
  // The staging rename of the merge may rename it.
  CachingTree merge(stage(fx.local_view(), MetaList{}));
  ASSERT_TRUE(stage_rename_staged(merge, *folder, "x", alice.keys()));
}

TEST_F(Edits, RenameToFreeName) {
  auto dest = create(alice.root, "dest", Folder{});
  create(dest, "notes.md");
  create(dest, "notes.md 2");
  auto moving = create(alice.root, "notes.md");
  auto anchor = create(dest, "anchor");
  CachingTree merge(stage(fx.local_view(), MetaList{}));
  // The anchor only tells which folder to use: the moving file goes into the anchor's parent. Here
  // the number follows the whole name, extension included, so with "notes.md" and "notes.md 2"
  // taken the result is "notes.md 3". A name that is not taken, such as "free" below, is kept.
  ASSERT_TRUE(rename_to_free_name(merge, anchor, moving, alice.keys()));
  EXPECT_EQ(*file_name(merge, moving, alice.keys()), "notes.md 3");
  EXPECT_EQ(meta_parent(meta_of(*merge.maybe_find(moving))), dest);
  auto free = create(alice.root, "free");
  ASSERT_TRUE(rename_to_free_name(merge, anchor, free, alice.keys()));
  EXPECT_EQ(*file_name(merge, free, alice.keys()), "free");
}

TEST_F(Edits, SharingAddsReplacesAndRefuses) {
  auto doc = create(alice.root, "d.md");
  auto v = fx.local_view();
  ASSERT_TRUE(stage_share(v, doc, bob.pk, ShareMode::Read, alice.keys(), kUncheckedCommit));
  // The same live mode again is refused by shared_copy before anything reaches the commit. A
  // different mode is no duplicate: the old entry is erased and one new entry appended, so the
  // list still has size 1.
  EXPECT_EQ(tag_of(stage_share(v, doc, bob.pk, ShareMode::Read, alice.keys(), kUncheckedCommit).error()),
            KsErrTag::ShareAlreadyExists);
  ASSERT_TRUE(stage_share(v, doc, bob.pk, ShareMode::Write, alice.keys(), kUncheckedCommit));
  const auto& grants = meta_user_access_keys(m(doc));
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].mode, model::UserAccessMode::Write);
  EXPECT_EQ(*decrypt_user_access_key(grants[0], bob.account), fx.keys.at(doc));

  // Withdrawn, then shared again: one fresh live entry.
  ASSERT_TRUE(stage_delete_share(v, doc, bob.pk, alice.keys(), kUncheckedCommit));
  // The entry stays in the list, marked deleted. A second withdrawal skips it, finds nothing to
  // change and reports ShareNonexistent.
  EXPECT_TRUE(meta_user_access_keys(m(doc))[0].deleted);
  EXPECT_EQ(tag_of(stage_delete_share(v, doc, bob.pk, alice.keys(), kUncheckedCommit).error()),
            KsErrTag::ShareNonexistent);
  // The old entry has this same mode but is deleted, so it does not count as an existing share. It
  // is erased and replaced by a newly made grant, not switched back on.
  ASSERT_TRUE(stage_share(v, doc, bob.pk, ShareMode::Read, alice.keys(), kUncheckedCommit));
  ASSERT_EQ(meta_user_access_keys(m(doc)).size(), 1u);
  EXPECT_FALSE(meta_user_access_keys(m(doc))[0].deleted);

  EXPECT_EQ(
      tag_of(stage_share(v, alice.root, bob.pk, ShareMode::Read, alice.keys(), kUncheckedCommit).error()),
      KsErrTag::RootModificationInvalid);
  // Bob holds Read only: he may not share further.
  auto carol = fx.user("carol").pk;
  EXPECT_EQ(tag_of(stage_share(v, doc, carol, ShareMode::Read, bob.keys(), kUncheckedCommit).error()),
            KsErrTag::InsufficientPermission);
  // A link is shared as its target.
  auto link = create(alice.root, "l", model::file_type::Link{doc});
  ASSERT_TRUE(stage_share(v, link, carol, ShareMode::Read, alice.keys(), kUncheckedCommit));
  // The two grants are bob's Read and carol's Read, both on the document; the link's own list
  // stays empty.
  EXPECT_EQ(meta_user_access_keys(m(doc)).size(), 2u);
  EXPECT_TRUE(meta_user_access_keys(m(link)).empty());
  auto dangling = create(alice.root, "l2", model::file_type::Link{base::Uuid::new_v4()});
  EXPECT_EQ(tag_of(stage_share(v, dangling, carol, ShareMode::Read, alice.keys(), kUncheckedCommit).error()),
            KsErrTag::FileNonexistent);

  // Without a key: every live entry withdrawn.
  ASSERT_TRUE(stage_delete_share(v, doc, std::nullopt, alice.keys(), kUncheckedCommit));
  for (const auto& g : meta_user_access_keys(m(doc))) EXPECT_TRUE(g.deleted);
}

TEST_F(Edits, TurningDownAShareRescuesMovesAndDropsLinks) {
  // Alice shares "team" with Bob, who links it and moves his own "mine.md" into it locally.
  auto team = fx.add(alice.root, "team", Folder{});
  auto inner = fx.add(team, "inner", Folder{});
  fx.share(team, alice, bob, model::UserAccessMode::Write);
  auto link = fx.add(bob.root, "team", model::file_type::Link{team});
  auto inner_link = fx.add(bob.root, "inner", model::file_type::Link{inner});
  auto mine = fx.add(bob.root, "mine.md", Document{});
  fx.add(bob.root, "keep.md", Document{});
  auto v = fx.local_view();
  // The synced parent of "mine.md" remains bob's root while its local parent is now "inner". The
  // rescue looks for exactly this difference, with the synced parent outside the share and the
  // local one inside.
  ASSERT_TRUE(stage_move(v, mine, inner, bob.keys(), kUncheckedCommit));
  EXPECT_EQ(meta_parent(m(mine)), inner);
  auto created_inside = fx.add(inner, "new.md", Document{}, &bob, true);
  // And a file named like it appears in his root meanwhile.
  auto clash = fx.add(bob.root, "mine.md", Document{});

  auto v2 = fx.local_view();
  // Bob withdraws his own grant, which selects the longer path: the moves are undone first in a
  // pending layer, then the grant is marked deleted, then his links are checked against the tree
  // without it. The results are committed as one list.
  auto r = stage_delete_share(v2, team, bob.pk, bob.keys(), kUncheckedCommit);
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(meta_parent(m(mine)), bob.root);  // moved back
  EXPECT_EQ(meta_owner(m(mine)), bob.pk);
  {
    auto bv = fx.local_view();
    // The rescue names a file after giving it back its old parent, so the clash is looked for in
    // bob's root. "mine.md" is taken there, and the next free name is "mine 2.md".
    EXPECT_EQ(*file_name(bv, mine, bob.keys()), "mine 2.md");
  }
  EXPECT_EQ(meta_parent(m(created_inside)), inner);  // created there: stays
  EXPECT_TRUE(meta_is_deleted(m(link)));
  // This link points to "inner" and not to the shared folder itself. It is dropped because "inner"
  // lies below "team" and bob has no access mode on it once the grant is withdrawn.
  EXPECT_TRUE(meta_is_deleted(m(inner_link)));  // no access left to it
  EXPECT_TRUE(meta_user_access_keys(m(team))[0].deleted);
  (void)clash;
}

TEST_F(Edits, TurningDownAShareUndoesMovesThatCloseCycles) {
  auto team = fx.add(alice.root, "team", Folder{});
  fx.share(team, alice, bob, model::UserAccessMode::Write);
  fx.add(bob.root, "team", model::file_type::Link{team});
  auto p = fx.add(bob.root, "p", Folder{});
  auto f = fx.add(p, "f", Folder{});
  auto inside = fx.add(team, "inside", Folder{});
  auto wanderer = fx.add(team, "wanderer.md", Document{});
  {
    auto v = fx.local_view();
    ASSERT_TRUE(stage_move(v, f, team, bob.keys(), kUncheckedCommit));  // into the share
  }
  {
    auto v = fx.local_view();
    // Locally the chain is now team, f, p, while the synced one is root, p, f. Both moves are
    // legal alone, but undoing only the first would leave f in p and p in f.
    ASSERT_TRUE(stage_move(v, p, f, bob.keys(), kUncheckedCommit));  // its former parent after it
  }
  {
    auto v = fx.local_view();
    ASSERT_TRUE(stage_move(v, wanderer, inside, bob.keys(), kUncheckedCommit));  // within the share
  }
  auto v = fx.local_view();
  // The first pass returns f to p, since f went straight into the share. It skips p, whose local
  // parent f is outside the share in the synced tree. The second pass then finds p among its own
  // ancestors and returns it to the root, which opens the cycle.
  auto r = stage_delete_share(v, team, bob.pk, bob.keys(), kUncheckedCommit);
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(meta_parent(m(f)), p);
  EXPECT_EQ(meta_parent(m(p)), bob.root);
  EXPECT_EQ(meta_owner(m(f)), bob.pk);
  EXPECT_EQ(meta_owner(m(p)), bob.pk);
  // Its synced parent "team" is already within the share, so the first pass leaves it alone, and
  // it is on no cycle for the second.
  EXPECT_EQ(meta_parent(m(wanderer)), inside);  // moved inside the share: stays
  auto after = fx.local_view();
  EXPECT_EQ(*path_of(after, f, bob.keys()), "/p/f/");
}

TEST_F(Edits, RemovingAnotherUsersShareChangesOnlyTheFile) {
  auto team = fx.add(alice.root, "team", Folder{});
  fx.share(team, alice, bob, model::UserAccessMode::Write);
  auto link = fx.add(bob.root, "team", model::file_type::Link{team});
  auto v = fx.local_view();
  ASSERT_TRUE(stage_delete_share(v, team, bob.pk, alice.keys(), kUncheckedCommit));
  // The one change is the withdrawn grant on "team". The fixture's add and share calls above left
  // no local changes, so nothing else is counted.
  EXPECT_EQ(fx.local.get().size(), 1u);
  // Links are cleaned up only when an account turns down its own access. Here alice withdraws
  // bob's grant, so bob's link is left as it was.
  EXPECT_FALSE(meta_is_deleted(m(link)));
  // Called on a link, the link's own grants are withdrawn (it has none).
  EXPECT_EQ(tag_of(stage_delete_share(v, link, std::nullopt, bob.keys(), kUncheckedCommit).error()),
            KsErrTag::ShareNonexistent);
}

}  // namespace
}  // namespace ks::tree
