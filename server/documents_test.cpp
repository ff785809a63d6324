// Document bodies by (id, HMAC), their refusals, and the data cap of usage, upserts and writes.
#include <gtest/gtest.h>

#include "test_fixture.h"

namespace server {
namespace {

using namespace ks::api;
namespace m = ks::model;

// Runs the document, upsert and usage routes through signed calls and checks both the replies and
// what the server keeps. Requests are built sound and then spoiled in one respect, so that a
// refusal has a single cause. An accepted write makes its `diff.new_` the server's current record,
// which the next write must name as its old one; a refused write leaves the earlier record
// current. The order of steps within a test therefore matters, and the cap tests depend on running
// totals carried from step to step.
struct DocRoutesFixture : ApiFixture {
  // The fill byte stands in for a real digest: nothing here is computed from a body, so equal
  // fills name the same version and different fills name different ones.
  static m::Hmac hmac_of(std::uint8_t fill) {
    m::Hmac h{};
    h.fill(fill);
    return h;
  }
  // Size and fill both show up in the result, so comparing a whole reply with `body_of` tells
  // versions apart by length, bytes and nonce.
  static EncryptedDocument body_of(std::size_t size, std::uint8_t fill) {
    EncryptedDocument d;
    d.value = base::Bytes(size, fill);
    d.nonce = base::Bytes(12, fill);
    return d;
  }
  // `doc` with a new body version, as the client sends it.
  static ChangeDocRequestV2 write_request(const User& signer, const m::SignedMeta& doc,
                                          const m::Hmac& hmac, const EncryptedDocument& body) {
    // HMAC and size change together, with the size taken from the body sent along. Cases that need
    // a mismatch alter the request after this returns.
    auto next = changed(signer, doc, [&](m::Meta& x) {
      m::meta_doc_hmac(x) = hmac;
      m::meta_doc_size(x) = body.value.size();
    });
    return ChangeDocRequestV2{FileDiff{doc, next}, body};
  }
  std::optional<ChangeDocError> write_error(const User& signer, const ChangeDocRequestV2& req) {
    auto r = *call<ChangeDocRoute>(*api, signer.secret(), req);
    if (r) return std::nullopt;
    // A failure that is not an endpoint error fails the test here. The value returned after it is
    // only a filler that avoids dereferencing null, and it must not be nullopt, which callers read
    // as an accepted write.
    EXPECT_NE(r.error().endpoint_error(), nullptr);
    return r.error().endpoint_error() ? std::optional(*r.error().endpoint_error())
                                      : std::optional(ChangeDocError::DiffMalformed);
  }
  RouteReply<GetDocumentRoute> read(const User& signer, const base::Uuid& id, const m::Hmac& hmac) {
    return *call<GetDocumentRoute>(*api, signer.secret(), GetDocumentRequest{id, hmac});
  }
  // Reads the table directly, not through a route. The id must be one the server holds, since the
  // pointer from `get` is dereferenced at once; the record is copied out so that it outlives the
  // transaction.
  m::SignedMeta stored(const base::Uuid& id) {
    m::SignedMeta out;
    (void)store->transact([&](ServerDb& db) {
      out = *db.table<kMetadata>().get(id);
      return false;
    });
    return out;
  }
};

TEST_F(DocRoutesFixture, BodiesAreKeptByIdAndHmac) {
  User alice = registered("alice");
  User bob = registered("bob");
  auto doc = signed_by(alice, file_meta(alice.key(), ks::tree::signed_id(alice.root), "notes.md",
                                        m::file_type::Document{}));
  create(alice, {doc});
  const base::Uuid id = ks::tree::signed_id(doc);

  auto first = write_request(alice, doc, hmac_of(1), body_of(40, 0xa1));
  ASSERT_EQ(write_error(alice, first), std::nullopt);
  // The server keeps the record exactly as the client signed it, so the client's own copy can
  // serve as the old side of the next write.
  const m::SignedMeta v1 = first.diff.new_;
  EXPECT_EQ(stored(id), v1);
  auto second = write_request(alice, v1, hmac_of(2), body_of(50, 0xa2));
  ASSERT_EQ(write_error(alice, second), std::nullopt);

  // Every version stays readable: a merge needs the one it last synced as well as the newest.
  auto got1 = read(alice, id, hmac_of(1));
  ASSERT_TRUE(got1);
  EXPECT_EQ(got1->content, body_of(40, 0xa1));
  auto got2 = read(alice, id, hmac_of(2));
  ASSERT_TRUE(got2);
  EXPECT_EQ(got2->content, body_of(50, 0xa2));

  struct ReadCase {
    const char* what;
    const User* who;
    base::Uuid id;
    m::Hmac hmac;
    GetDocumentError want;
  };
  // Each case is wrong in one way: fill 9 was never written, the new id matches no file, and bob
  // asks for an id and HMAC that do exist, so only his lack of access can refuse him.
  const std::vector<ReadCase> reads = {
      {"an HMAC never written", &alice, id, hmac_of(9), GetDocumentError::DocumentNotFound},
      {"a file that does not exist", &alice, base::Uuid::new_v4(), hmac_of(1),
       GetDocumentError::DocumentNotFound},
      {"someone else's document", &bob, id, hmac_of(1), GetDocumentError::NotPermissioned},
  };
  for (const auto& c : reads) {
    auto r = read(*c.who, c.id, c.hmac);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(*r.error().endpoint_error(), c.want) << c.what;
  }

  // Writes against what the server holds now.
  const m::SignedMeta v2 = second.diff.new_;
  // The folder is really created, so that the write to it below is refused for its type and not as
  // an unknown file.
  auto folder = child_of(alice, alice.root, "folder");
  create(alice, {folder});
  struct WriteCase {
    const char* what;
    const User* who;
    ChangeDocRequestV2 req;
    ChangeDocError want;
  };
  auto no_hmac = write_request(alice, v2, hmac_of(3), body_of(5, 3));
  // Only the new side is altered; the old side is still v2 and the size still matches the 5-byte
  // body, which leaves the missing HMAC as the one thing wrong.
  no_hmac.diff.new_ =
      changed(alice, no_hmac.diff.new_, [](m::Meta& x) { m::meta_doc_hmac(x) = std::nullopt; });
  auto wrong_size = write_request(alice, v2, hmac_of(3), body_of(5, 3));
  // The record says 5 bytes while the body now has 6.
  wrong_size.new_content.value.push_back(0);
  // Signatures are checked before the store's lock, each judged where its change stands.
  auto forged = write_request(alice, v2, hmac_of(3), body_of(5, 3));
  // Flipping one bit after signing leaves the record's contents as they were, so nothing but the
  // signature check can catch it.
  forged.diff.new_.signature[5] ^= 1;
  auto renamed_too = write_request(alice, v2, hmac_of(3), body_of(5, 3));
  renamed_too.diff.new_ =
      changed(alice, renamed_too.diff.new_, [](m::Meta& x) { m::meta_name(x).hmac[0] ^= 1; });
  const std::vector<WriteCase> writes = {
      {"an old version as `old`", &alice, write_request(alice, v1, hmac_of(3), body_of(5, 3)),
       ChangeDocError::OldVersionIncorrect},
      {"no HMAC", &alice, no_hmac, ChangeDocError::HmacMissing},
      {"a size other than the body's", &alice, wrong_size, ChangeDocError::NewSizeIncorrect},
      {"a rename with the body", &alice, renamed_too, ChangeDocError::DiffMalformed},
      {"a new record whose signature does not verify", &alice, forged,
       ChangeDocError::DiffMalformed},
      {"a folder", &alice, write_request(alice, folder, hmac_of(3), body_of(5, 3)),
       ChangeDocError::DiffMalformed},
      {"a file the server does not hold", &alice,
       write_request(alice,
                     signed_by(alice, file_meta(alice.key(), ks::tree::signed_id(alice.root), "never",
                                                m::file_type::Document{})),
                     hmac_of(3), body_of(5, 3)),
       ChangeDocError::DocumentNotFound},
      {"someone else's document", &bob, write_request(bob, v2, hmac_of(3), body_of(5, 3)),
       ChangeDocError::NotPermissioned},
  };
  // The cases share one server and run in turn. Each must be refused, so v2 stays current and no
  // case disturbs the next.
  for (const auto& c : writes) EXPECT_EQ(write_error(*c.who, c.req), c.want) << c.what;
  EXPECT_EQ(stored(id), v2);

  // An upsert whose every change but one is sound: refused whichever place the forged one takes,
  // and nothing of it is kept.
  for (std::size_t forged_at = 0; forged_at < 3; ++forged_at) {
    std::vector<FileDiff> updates;
    for (std::size_t i = 0; i < 3; ++i) {
      // The name joins the round and the position, as in "made 12" for round 1, entry 2, so no two
      // rounds create a file of the same name.
      auto made =
          child_of(alice, alice.root, "made " + std::to_string(forged_at) + std::to_string(i));
      if (i == forged_at) made.signature[7] ^= 1;
      updates.push_back(FileDiff{std::nullopt, made});
    }
    auto r = *call<UpsertRoute>(*api, alice.secret(), UpsertRequestV2{updates});
    ASSERT_FALSE(r) << forged_at;
    ASSERT_NE(r.error().endpoint_error(), nullptr) << forged_at;
    EXPECT_EQ(r.error().endpoint_error()->tag(), UpsertErrorTag::DiffMalformed) << forged_at;
    for (const auto& u : updates) {
      // Starts as true so that a transaction which never ran its callback would fail the check
      // instead of passing it.
      bool kept = true;
      (void)store->transact([&](ServerDb& db) {
        kept = db.table<kMetadata>().get(ks::tree::signed_id(u.new_)) != nullptr;
        return false;
      });
      EXPECT_FALSE(kept) << forged_at;
    }
  }
}

TEST_F(DocRoutesFixture, DeletedDocumentsTakeNoBody) {
  User alice = registered("alice");
  auto folder = child_of(alice, alice.root, "folder");
  auto own = signed_by(
      alice, file_meta(alice.key(), ks::tree::signed_id(alice.root), "own.md", m::file_type::Document{}));
  auto inside = signed_by(
      alice, file_meta(alice.key(), ks::tree::signed_id(folder), "inside.md", m::file_type::Document{}));
  create(alice, {folder, own, inside});
  auto own_deleted = changed(alice, own, [](m::Meta& x) { m::meta_is_deleted(x) = true; });
  // Only the folder's record is marked; `inside` keeps its own flag unset, so its refusal below
  // can come only from its parent.
  auto folder_deleted = changed(alice, folder, [](m::Meta& x) { m::meta_is_deleted(x) = true; });
  ASSERT_EQ(upsert_error(alice, {FileDiff{own, own_deleted}, FileDiff{folder, folder_deleted}}),
            std::nullopt);

  // The old side is the deleted record, the one now stored; naming `own` would test a stale
  // version instead.
  EXPECT_EQ(write_error(alice, write_request(alice, own_deleted, hmac_of(1), body_of(4, 1))),
            ChangeDocError::DocumentDeleted);
  EXPECT_EQ(write_error(alice, write_request(alice, inside, hmac_of(1), body_of(4, 1))),
            ChangeDocError::DocumentDeleted);
}

TEST_F(DocRoutesFixture, DataCapOfUsageUpsertsAndWrites) {
  // The root and one document cost 1000 each, plus the body.
  options.free_data_cap = 2500;
  reopen();
  User alice = registered("alice");
  auto doc = signed_by(alice, file_meta(alice.key(), ks::tree::signed_id(alice.root), "notes.md",
                                        m::file_type::Document{}));
  create(alice, {doc});

  // 2000 for the two files plus 501 makes 2501, one byte over the cap.
  EXPECT_EQ(write_error(alice, write_request(alice, doc, hmac_of(1), body_of(501, 1))),
            ChangeDocError::UsageIsOverDataCap);
  // 2000 + 500 is exactly 2500: reaching the cap is allowed. `doc` is still the old side because
  // the write before was refused.
  auto fits = write_request(alice, doc, hmac_of(2), body_of(500, 2));
  ASSERT_EQ(write_error(alice, fits), std::nullopt);
  const m::SignedMeta written = fits.diff.new_;

  auto usage = call<GetUsageRoute>(*api, alice.secret(), EmptyRequest{});
  ASSERT_TRUE(usage && *usage);
  EXPECT_EQ((*usage)->cap, 2500u);
  // Keyed by file id so that the check does not depend on the order in which the route lists
  // files.
  std::map<base::Uuid, std::uint64_t> by_file;
  for (const auto& u : (*usage)->usages) by_file[u.file_id] = u.size_bytes;
  EXPECT_EQ(by_file, (std::map<base::Uuid, std::uint64_t>{{ks::tree::signed_id(alice.root), 1000},
                                                          {ks::tree::signed_id(doc), 1500}}));

  // Usage already stands at the cap, so even a folder without a body, at 1000, takes it to 3500.
  auto extra = child_of(alice, alice.root, "one too many");
  EXPECT_EQ(upsert_error(alice, {FileDiff{std::nullopt, extra}}), UpsertError::UsageIsOverDataCap);

  // Over a lowered cap the owner may still rename and delete, which add nothing.
  options.free_data_cap = 1500;
  reopen();
  // Usage is 2500 against a cap of 1500, and the rename leaves it at 2500.
  auto renamed = changed(alice, written, [](m::Meta& x) { m::meta_name(x).hmac[0] ^= 1; });
  EXPECT_EQ(upsert_error(alice, {FileDiff{written, renamed}}), std::nullopt);
  // A body of 600 in place of 500 would raise usage to 2600, so being over the cap does block
  // growth.
  auto bigger = write_request(alice, renamed, hmac_of(3), body_of(600, 3));
  EXPECT_EQ(write_error(alice, bigger), ChangeDocError::UsageIsOverDataCap);
  auto deleted = changed(alice, renamed, [](m::Meta& x) { m::meta_is_deleted(x) = true; });
  EXPECT_EQ(upsert_error(alice, {FileDiff{renamed, deleted}}), std::nullopt);
  auto after = call<GetUsageRoute>(*api, alice.secret(), EmptyRequest{});
  ASSERT_TRUE(after && *after);
  // The deleted document is neither listed nor charged, which leaves the root's 1000.
  ASSERT_EQ((*after)->usages.size(), 1u);
  EXPECT_EQ((*after)->usages[0].size_bytes, 1000u);
}

TEST_F(DocRoutesFixture, CostOfWritesFollowsEveryCommittedChange) {
  // The root and two documents cost 1000 each, plus their bodies.
  options.free_data_cap = 4000;
  reopen();
  User alice = registered("alice");
  const auto root = ks::tree::signed_id(alice.root);
  auto a = signed_by(alice, file_meta(alice.key(), root, "a.md", m::file_type::Document{}));
  auto b = signed_by(alice, file_meta(alice.key(), root, "b.md", m::file_type::Document{}));
  create(alice, {a, b});

  auto a1 = write_request(alice, a, hmac_of(1), body_of(400, 1));
  ASSERT_EQ(write_error(alice, a1), std::nullopt);  // 3400
  // Refused: a refusal must leave what the next write is judged against as it was.
  EXPECT_EQ(write_error(alice, write_request(alice, b, hmac_of(2), body_of(700, 2))),
            ChangeDocError::UsageIsOverDataCap);
  auto b1 = write_request(alice, b, hmac_of(3), body_of(600, 3));
  ASSERT_EQ(write_error(alice, b1), std::nullopt);  // exactly the cap
  // Deleting `a` by upsert frees 1400, which the next write of `b` needs.
  auto gone = changed(alice, a1.diff.new_, [](m::Meta& x) { m::meta_is_deleted(x) = true; });
  ASSERT_EQ(upsert_error(alice, {FileDiff{a1.diff.new_, gone}}), std::nullopt);  // 2600
  // The new body replaces the 600 bytes of `b`: 2600 - 600 + 1900 = 3900. Had the deletion of `a`
  // not been counted, the total would be 5300 and the write refused.
  auto b2 = write_request(alice, b1.diff.new_, hmac_of(4), body_of(1900, 4));
  EXPECT_EQ(write_error(alice, b2), std::nullopt);  // 3900
  // Without the 1900 bytes being replaced, 2000 remains for the root and `b`; 2001 more gives
  // 4001, while the 2000 of the next write lands exactly on 4000.
  EXPECT_EQ(write_error(alice, write_request(alice, b2.diff.new_, hmac_of(5), body_of(2001, 5))),
            ChangeDocError::UsageIsOverDataCap);
  EXPECT_EQ(write_error(alice, write_request(alice, b2.diff.new_, hmac_of(6), body_of(2000, 6))),
            std::nullopt);
}

}  // namespace
}  // namespace server
