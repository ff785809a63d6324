// Upserts that break a tree rule, refused with the rule's validation failure exactly as the
// client's own validation names it, and that failure's bytes on the wire.
#include <gtest/gtest.h>

#include "base/hex_test_support.h"
#include "ks/api/json.h"
#include "test_fixture.h"

namespace server {
namespace {

using namespace ks::api;
namespace m = ks::model;
using ks::ValidationFailure;

using TreeRulesFixture = ApiFixture;

// Builds an id whose bytes are known in advance, so the wire test can spell them out. Every byte
// is `fill` except the two that carry the version 4 and variant bits of a random UUID: 0x11 gives
// 0x41 in byte 6 and 0x91 in byte 8, 0x22 gives 0x42 and 0xa2.
base::Uuid rules_test_id(std::uint8_t fill) {
  std::array<std::uint8_t, 16> b{};
  b.fill(fill);
  b[6] = 0x40 | (fill & 0x0f);
  b[8] = 0x80 | (fill & 0x3f);
  return base::Uuid::from_bytes(b);
}

// Every case runs against one stored tree: `a` with `b` inside it, a document, and a deleted
// folder with a file below it. Each upsert has to be refused, so the records built up front stay
// good as the `old` side of later cases.
TEST_F(TreeRulesFixture, BrokenTreesAreAnsweredWithTheirFailure) {
  User alice = registered("alice");
  const base::Uuid root = ks::tree::signed_id(alice.root);
  auto a = child_of(alice, alice.root, "a");
  auto b = child_of(alice, a, "b");
  auto doc = signed_by(alice, file_meta(alice.key(), root, "doc", m::file_type::Document{}));
  auto gone = child_of(alice, alice.root, "gone");
  auto below_gone = child_of(alice, gone, "below");
  create(alice, {a, b, doc, gone, below_gone});
  // Only `gone` gets the deleted flag. `below_gone` keeps its own flag unset and is deleted
  // through its parent alone, which its rename case below depends on.
  auto gone_deleted = changed(alice, gone, [](m::Meta& x) { m::meta_is_deleted(x) = true; });
  ASSERT_EQ(upsert_error(alice, {FileDiff{gone, gone_deleted}}), std::nullopt);

  struct Case {
    const char* what;
    std::vector<FileDiff> diffs;
    UpsertError want;
  };
  // Has the name and parent of `a` but an id of its own, so it is a second file in the same place,
  // not an edit of `a`.
  auto same_name = child_of(alice, alice.root, "a");
  auto under_doc = child_of(alice, doc, "inside");
  // file_meta draws the id itself, so the parent can be pointed at it only afterwards. Signing
  // comes last so that the signature covers the edited parent.
  auto self_root_meta = file_meta(alice.key(), root, "claims root", m::file_type::Folder{});
  m::meta_parent(self_root_meta) = m::meta_id(self_root_meta);
  auto self_root = signed_by(alice, self_root_meta);
  // Alice is both the owner and the grantee here, which is the whole fault; the grant is otherwise
  // formed like any other.
  auto self_shared = changed(alice, a, [&](m::Meta& x) {
    m::meta_user_access_keys(x).push_back(grant(alice, alice, m::UserAccessMode::Read));
  });
  // A rename is made by flipping one bit of the name's HMAC, which is enough to make it a
  // different name to a server that never decrypts one. The deleted folder's case passes
  // `gone_deleted` as `old`, since that is the state the earlier upsert stored.
  const std::vector<Case> cases = {
      {"a folder moved below its own child",
       {FileDiff{a, changed(alice, a, [&](m::Meta& x) { m::meta_parent(x) = ks::tree::signed_id(b); })}},
       UpsertError::validation(ValidationFailure::cycle({ks::tree::signed_id(a), ks::tree::signed_id(b)}))},
      {"a second name in the same folder",
       {FileDiff{std::nullopt, same_name}},
       UpsertError::validation(
           ValidationFailure::path_conflict({ks::tree::signed_id(a), ks::tree::signed_id(same_name)}))},
      {"a file inside a document",
       {FileDiff{std::nullopt, under_doc}},
       UpsertError::validation(ValidationFailure::non_folder_with_children(ks::tree::signed_id(doc)))},
      {"a deleted folder renamed",
       {FileDiff{gone_deleted,
                 changed(alice, gone_deleted, [](m::Meta& x) { m::meta_name(x).hmac[0] ^= 1; })}},
       UpsertError::validation(ValidationFailure::deleted_file_updated(ks::tree::signed_id(gone)))},
      {"a file inside a deleted folder renamed",
       {FileDiff{below_gone,
                 changed(alice, below_gone, [](m::Meta& x) { m::meta_name(x).hmac[0] ^= 1; })}},
       UpsertError::validation(ValidationFailure::deleted_file_updated(ks::tree::signed_id(below_gone)))},
      {"a new file that is its own parent",
       {FileDiff{std::nullopt, self_root}},
       UpsertError::validation(ValidationFailure::cycle({ks::tree::signed_id(self_root)}))},
      {"a file shared with its owner",
       {FileDiff{a, self_shared}},
       UpsertError::validation(ValidationFailure::self_share(ks::tree::signed_id(a)))},
      {"the root renamed",
       {FileDiff{alice.root,
                 changed(alice, alice.root, [](m::Meta& x) { m::meta_name(x).hmac[0] ^= 1; })}},
       UpsertError::RootModificationInvalid},
  };
  // The cases share stored state: `a` is the `old` of both the move and the self-share, so a move
  // that got through would also disturb the later case.
  for (const auto& c : cases) {
    EXPECT_EQ(upsert_error(alice, c.diffs), c.want) << c.what;
  }
  // None of them changed anything.
  auto pulled = call<GetUpdatesRoute>(*api, alice.secret(), GetUpdatesRequestV2{0});
  // The outer result says that a reply arrived and could be read, the inner one that the server
  // did not answer with an error.
  ASSERT_TRUE(pulled && *pulled);
  // The root and the five files of create(). The deleted folder and the file below it are still
  // handed out, so they count too; a new file let in by one of the cases would raise the number.
  EXPECT_EQ((*pulled)->file_metadata.size(), 6u);
}

// Bob's tree on the server holds records he did not make and cannot change: a link of carol's to
// a file of dave's he cannot see, in a folder carol shared with him and withdrew, and a stranger's
// records (a cycle of folders, an attachments folder away from its document) granted to him. His
// upserts answer for what they change: the rest stands aside, and a change that meets a broken
// rule is still refused with it.
TEST_F(TreeRulesFixture, AnUpsertAnswersForWhatItChangesNotForRecordsOthersMade) {
  User carol = registered("carol");
  User bob = registered("bob");
  User dave = registered("dave");
  User mallory = registered("mallory");
  using Mode = m::UserAccessMode;
  const auto id = [](const m::SignedMeta& s) { return ks::tree::signed_id(s); };

  // The grant sits on F itself, so it brings F and whatever is later placed in it into bob's tree.
  auto f = changed(carol, child_of(carol, carol.root, "F"), [&](m::Meta& x) {
    m::meta_user_access_keys(x).push_back(grant(carol, bob, Mode::Read));
  });
  create(carol, {f});
  // Withdrawing marks the grant deleted and leaves it in the list. The server's view of bob's tree
  // includes withdrawn grants, so F stays in it.
  auto withdrawn = changed(carol, f, [](m::Meta& x) {
    for (auto& g : m::meta_user_access_keys(x)) g.deleted = true;
  });
  ASSERT_EQ(upsert_error(carol, {FileDiff{f, withdrawn}}), std::nullopt);
  // Carol gets a grant so that she can link to the file. Bob gets none, so in his tree her link
  // has no target.
  auto t = changed(dave, signed_by(dave, file_meta(dave.key(), id(dave.root), "t",
                                                   m::file_type::Document{})),
                   [&](m::Meta& x) {
                     m::meta_user_access_keys(x).push_back(grant(dave, carol, Mode::Read));
                   });
  create(dave, {t});
  // Has to come after the withdrawal: under a live grant to bob this would be a link in a shared
  // folder, which is refused as a rule of its own.
  create(carol, {signed_by(carol, file_meta(carol.key(), id(f), "t", m::file_type::Link{id(t)}))});

  auto mine = child_of(bob, bob.root, "mine");
  EXPECT_EQ(upsert_error(bob, {FileDiff{std::nullopt, mine}}), std::nullopt);

  // The stranger's records, stored unchecked as a tampering server would hold them.
  const auto granted = [&](m::Meta meta, Mode mode) {
    // The grant to bob is added before mallory signs, so each record is validly signed and belongs
    // to bob's tree.
    m::meta_user_access_keys(meta).push_back(grant(mallory, bob, mode));
    return signed_by(mallory, std::move(meta));
  };
  // Both ids are drawn first because each folder names the other as its parent. Bob may write to
  // x, which lets him try to rename it at the end; y he can only read.
  const base::Uuid x_id = base::Uuid::new_v4();
  const base::Uuid y_id = base::Uuid::new_v4();
  auto x = granted(file_meta(mallory.key(), y_id, "x", m::file_type::Folder{}, x_id), Mode::Write);
  auto y = granted(file_meta(mallory.key(), x_id, "y", m::file_type::Folder{}, y_id), Mode::Read);
  auto doc = granted(file_meta(mallory.key(), id(mallory.root), "d", m::file_type::Document{}),
                     Mode::Read);
  auto z = granted(file_meta(mallory.key(), id(mallory.root), "z", m::file_type::Folder{}),
                   Mode::Read);
  const m::AesKey key{};
  // Names `doc` as its document but lies in z, while `doc` lies in mallory's root.
  auto att = granted(*m::new_file_meta(base::Uuid::new_v4(), key, mallory.key(), id(z), key, "att",
                                       m::file_type::Folder{}, m::AttachmentAccessInfo{id(doc), {}}),
                     Mode::Read);
  // The records go in one at a time, so x is stored before its parent y exists. An ordinary upsert
  // would refuse the cycle.
  for (const auto& r : {x, y, doc, z, att}) {
    HttpRequest put;
    put.method = "POST";
    put.target = "/__admin/put-metadata";
    put.body = ks::encoding::to_json(r);
    ASSERT_EQ(api->handle(put).status, 200u);
  }

  // The first upsert with the stranger's records in place. Neither x, y nor `att` is among the
  // changes, so a failure about them is set aside instead of being held against bob.
  auto other = child_of(bob, bob.root, "other");
  EXPECT_EQ(upsert_error(bob, {FileDiff{std::nullopt, other}}), std::nullopt);
  // The same for an edit of a file that is already stored, not just for a new one.
  auto renamed = changed(bob, mine, [](m::Meta& x) { m::meta_name(x).hmac[0] ^= 1; });
  EXPECT_EQ(upsert_error(bob, {FileDiff{mine, renamed}}), std::nullopt);

  // Only `clash` is in the upsert and `other` is left untouched, yet the conflict involves both
  // ids. One changed file among them is enough for a refusal.
  auto clash = child_of(bob, bob.root, "other");
  EXPECT_EQ(upsert_error(bob, {FileDiff{std::nullopt, clash}}),
            UpsertError::validation(ValidationFailure::path_conflict({id(other), id(clash)})));
  // The cycle that was set aside before now includes a changed file. The rename did not cause it,
  // but the upsert touches x and so is answered with it.
  auto x_renamed = changed(bob, x, [](m::Meta& m) { m::meta_name(m).hmac[0] ^= 1; });
  EXPECT_EQ(upsert_error(bob, {FileDiff{x, x_renamed}}),
            UpsertError::validation(ValidationFailure::cycle({x_id, y_id})));
}

// The failure travels as the client reads it: Err, Endpoint, Validation, then the failure.
TEST_F(TreeRulesFixture, CycleOnTheWireInBothFormats) {
  // Moving `a` below its own child `b` closes a cycle of two files with fixed ids, so both replies
  // can be compared in full.
  User alice = registered("alice");
  const base::Uuid a_id = rules_test_id(0x11);
  const base::Uuid b_id = rules_test_id(0x22);
  auto a = signed_by(
      alice, file_meta(alice.key(), ks::tree::signed_id(alice.root), "a", m::file_type::Folder{}, a_id));
  auto b = signed_by(alice, file_meta(alice.key(), a_id, "b", m::file_type::Folder{}, b_id));
  create(alice, {a, b});
  auto moved = changed(alice, a, [&](m::Meta& x) { m::meta_parent(x) = b_id; });

  HttpResponse bin = api->handle(
      make_api_request<UpsertRoute>(alice.secret(), UpsertRequestV2{{FileDiff{a, moved}}}));
  // Four little-endian 32-bit tags for Err, Endpoint, Validation and Cycle, then a 64-bit count of
  // 2. Each id follows as a 64-bit length, 0x10 for 16, and its bytes.
  EXPECT_EQ(base::to_bytes(bin.body),
            base::test_support::hex("01000000 00000000 0a000000 01000000 "
                                    "0200000000000000 "
                                    "1000000000000000 11111111111141119111111111111111 "
                                    "1000000000000000 2222222222224222a222222222222222"));

  // The same diff can be sent again because the first request was refused, so `a` is still stored
  // as it was.
  HttpResponse json = api->handle(make_api_request<UpsertRoute>(
      alice.secret(), UpsertRequestV2{{FileDiff{a, moved}}}, WireFormat::Json));
  EXPECT_EQ(json.body, R"({"Err":{"Endpoint":{"Validation":{"Cycle":[")" + a_id.to_string() +
                           R"(",")" + b_id.to_string() + R"("]}}}})");
  // Reads the JSON back through the client's decoder: `read` holds when the body could be parsed,
  // and `*read` is the server's answer, which must be an error.
  auto read = read_api_reply<UpsertRoute>(json, WireFormat::Json);
  ASSERT_TRUE(read && !*read);
  EXPECT_EQ(*read->error().endpoint_error(),
            UpsertError::validation(ValidationFailure::cycle({a_id, b_id})));
}

}  // namespace
}  // namespace server
