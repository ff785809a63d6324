#include "ks/sync/merge_contents.h"

#include <gtest/gtest.h>

#include <string>

#include "ks/sync/merge_test_support.h"

namespace ks::sync {
namespace {

using namespace ks::sync::testing;

// Joins the three versions, so that a test sees which merge ran and in which argument order.
MergeOptions joining_merger() {
  MergeOptions o;
  o.merge_documents = [](m::DocumentKind kind, base::ByteView b, base::ByteView l,
                         base::ByteView r) -> std::optional<base::Bytes> {
    if (kind == m::DocumentKind::Other) return std::nullopt;
    std::string out = std::string(b.begin(), b.end()) + "|" + std::string(l.begin(), l.end()) +
                      "|" + std::string(r.begin(), r.end());
    return base::to_bytes(out);
  };
  return o;
}

TEST(SyncMergeContents, OneSideOrTheSameChangeTakesTheLocalFieldsWithoutReading) {
  MergeFixture f;
  auto home = f.folder(f.me.root, "home");
  auto only_here = f.doc(home, "a.md", "v1");
  auto same = f.doc(home, "b.md", "v1");
  auto only_there = f.doc(home, "c.md", "v1");
  auto fresh = f.local_doc(home, "d.md", "new");
  f.local(only_here, f.write(only_here, "mine"));
  f.local(same, f.write(same, "both"));
  f.remote_edit(same, f.write(same, "both"), &f.me);
  f.remote_edit(only_there, f.write(only_there, "theirs"), &f.me);
  int calls = 0;
  MergeOptions o;
  o.merge_documents = [&](auto, auto, auto, auto) -> std::optional<base::Bytes> {
    ++calls;
    return std::nullopt;
  };
  auto r = f.merge(o);
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(f.content_of(only_here), "mine");
  EXPECT_EQ(f.content_of(same), "both");
  EXPECT_EQ(f.content_of(only_there), "theirs");
  EXPECT_EQ(f.content_of(fresh), "new");
  EXPECT_EQ(f.children_of(home).size(), 4u);
  EXPECT_EQ(r->conflict_copies + r->merged_documents, 0u);
}

// Both sides changed the content: the kind (from the merged name) picks merge or copy.
TEST(SyncMergeContents, BothChangedMergeByKindOrKeepALocalCopy) {
  struct Case {
    const char* name;
    bool with_merger;
    const char* content;    // the document's content after the merge
    const char* copy_name;  // "" when no copy
  };
  const Case cases[] = {
      {"notes.md", true, "v1|mine|theirs", ""},
      {"md", true, "v1|mine|theirs", ""},
      {"drawing.svg", true, "v1|mine|theirs", ""},
      {"data.json", true, "v1|mine|theirs", ""},
      {"talk.chat", true, "v1|mine|theirs", ""},
      {"photo.png", true, "theirs", "photo copy.png"},
      {"README", true, "theirs", "README copy"},
      {"NOTES.MD", true, "theirs", "NOTES copy.MD"},
      {"plan copy.png", false, "theirs", "plan copy 2.png"},
      // The real dispatcher: text merges word by word (both sides replaced the one word, so
      // the local edit wins); versions that are not JSON, or not drawings, cannot merge, so a
      // copy keeps the edit.
      {"notes.md", false, "mine", ""},
      {"data.json", false, "theirs", "data copy.json"},
      {"drawing.svg", false, "theirs", "drawing copy.svg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.with_merger ? " merged" : " dispatcher"));
    MergeFixture f;
    auto home = f.folder(f.me.root, "home");
    auto doc = f.doc(home, c.name, "v1");
    f.local(doc, f.write(doc, "mine"));
    f.remote_edit(doc, f.write(doc, "theirs"), &f.me);
    auto r = c.with_merger ? f.merge(joining_merger()) : f.merge();
    ASSERT_TRUE(r) << base::debug_string(r.error());
    EXPECT_EQ(f.content_of(doc), c.content);
    auto kids = f.children_of(home);
    if (*c.copy_name) {
      ASSERT_EQ(kids.size(), 2u);
      ASSERT_TRUE(kids.contains(c.copy_name));
      EXPECT_EQ(f.content_of(kids.at(c.copy_name)), "mine");
      EXPECT_EQ(r->conflict_copies, 1u);
    } else {
      EXPECT_EQ(kids.size(), 1u);
      EXPECT_EQ(r->merged_documents, 1u);
      // The merged body is stored under the new HMAC.
      EXPECT_TRUE(f.docs.doc_file_exists(doc, *m::meta_doc_hmac(f.now(doc))));
    }
  }
}

TEST(SyncMergeContents, AnUnwrittenBaseMergesAsEmpty) {
  MergeFixture f;
  auto doc = f.doc(f.me.root, "notes.md");
  f.local(doc, f.write(doc, "mine"));
  f.remote_edit(doc, f.write(doc, "theirs"), &f.me);
  auto r = f.merge(joining_merger());
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(f.content_of(doc), "|mine|theirs");
}

TEST(SyncMergeContents, ACopyNameTakenBySiblingIsNumberedAndKeepsItsId) {
  MergeFixture f;
  auto home = f.folder(f.me.root, "home");
  auto doc = f.doc(home, "a.png", "v1");
  auto sibling = f.doc(home, "b copy.png", "other");
  f.local(doc, f.write(doc, "mine"));
  f.remote_edit(doc, f.write(doc, "theirs"), &f.me);
  f.remote_edit(doc, f.rename(doc, "b.png"), &f.me);
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(r->attempts, 2u);
  auto kids = f.children_of(home);
  ASSERT_TRUE(kids.contains("b copy 2.png"));
  EXPECT_EQ(f.content_of(kids.at("b copy 2.png")), "mine");
  EXPECT_EQ(f.content_of(sibling), "other");
  EXPECT_EQ(f.name_of(doc), "b.png");
  EXPECT_EQ(f.content_of(doc), "theirs");
}

TEST(SyncMergeContents, AMissingRemoteBodyFailsTheMergeAndWritesNothing) {
  MergeFixture f;
  auto doc = f.doc(f.me.root, "notes.md", "v1");
  f.local(doc, f.write(doc, "mine"));
  f.remote_edit(doc, f.write(doc, "theirs"), &f.me);
  ASSERT_TRUE(f.docs.delete_doc_file(doc, *m::meta_doc_hmac(tree::meta_of(f.remote.back()))));
  const auto before = *f.fx.local.get(doc);
  auto r = f.merge();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind().tag(), KsErrTag::FileNonexistent);
  ASSERT_NE(f.fx.local.get(doc), nullptr);
  EXPECT_TRUE(*f.fx.local.get(doc) == before);
}

// A share withdrawn, or made read-only, while this device edited inside it: the edit survives
// as a copy in a folder the account may write.
TEST(SyncMergeContents, EditsTheAccountMayNoLongerMakeAreKeptAsCopies) {
  for (bool withdrawn : {true, false}) {
    SCOPED_TRACE(withdrawn ? "withdrawn" : "read-only");
    MergeFixture f;
    auto shared = f.folder(f.bob.root, "team");
    f.fx.share(shared, f.bob, f.me, UserAccessMode::Write);
    auto link = f.link(f.me.root, shared);
    auto doc = f.doc(shared, "todo.txt", "v1");
    f.local(doc, f.write(doc, "mine"));
    if (withdrawn)
      f.remote_edit(shared, MergeFixture::withdraw(f.me.pk));
    else
      f.remote_edit(shared, f.grant(shared, f.bob, f.me, UserAccessMode::Read));
    auto r = f.merge();
    ASSERT_TRUE(r) << base::debug_string(r.error());
    EXPECT_EQ(r->kept_local_edits, 1u);
    EXPECT_EQ(f.content_of(doc), "v1");
    auto kids = f.children_of(f.me.root);
    ASSERT_TRUE(kids.contains("todo copy.txt")) << kids.size();
    EXPECT_EQ(f.content_of(kids.at("todo copy.txt")), "mine");
    (void)link;
  }
}

TEST(SyncMergeContents, ALocalDocumentInAFolderTheServerDeletedIsKept) {
  MergeFixture f;
  auto home = f.folder(f.me.root, "home");
  auto gone = f.folder(home, "gone");
  auto fresh = f.local_doc(gone, "new.md", "mine");
  f.remote_edit(gone, MergeFixture::remove(), &f.me);
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(f.fx.meta(fresh), nullptr);
  auto kids = f.children_of(home);
  ASSERT_TRUE(kids.contains("new copy.md"));
  EXPECT_EQ(f.content_of(kids.at("new copy.md")), "mine");
}

// Moved here into a folder the server deleted while the server took another edit of the
// document where it was: the copy of the local edit holds the server's edit too.
TEST(SyncMergeContents, ALocalEditMovedIntoAFolderTheServerDeletedKeepsTheServersEdit) {
  MergeFixture f;
  auto home = f.folder(f.me.root, "home");
  auto gone = f.folder(home, "gone");
  auto doc = f.doc(home, "notes.md", "first\n");
  f.local(doc, f.write(doc, "first\nmine\n"));
  f.local(doc, f.move(doc, gone));
  f.remote_edit(doc, f.write(doc, "first\ntheirs\n"), &f.me);
  f.remote_edit(gone, MergeFixture::remove(), &f.me);
  auto r = f.merge();
  ASSERT_TRUE(r) << base::debug_string(r.error());
  // The move into the deleted folder is not made, so the document stays where the server has
  // it; wherever the merge keeps the local edit, both edits are in one document of the folder.
  auto kids = f.children_of(home);
  bool both = false;
  for (const auto& [name, id] : kids) {
    if (name.ends_with(".md")) {
      const std::string kept = f.content_of(id);
      both = both || (kept.find("mine") != std::string::npos &&
                      kept.find("theirs") != std::string::npos);
    }
  }
  EXPECT_TRUE(both) << kids.size();
}

}  // namespace
}  // namespace ks::sync
