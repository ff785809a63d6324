// Shares as the server keeps them: the owner grants, the grantee receives the subtree and may
// write in it or reject it, nobody else may touch it, and links place shared files.
#include <gtest/gtest.h>

#include <set>

#include "base/bytes.h"
#include "handlers.h"
#include "ks/api/json.h"
#include "test_fixture.h"

namespace server {
namespace {

using namespace ks::api;
namespace m = ks::model;
using ks::ValidationFailure;
using m::UserAccessMode;

struct SharesFixture : ApiFixture {
  std::set<base::Uuid> pulled_ids(const User& u, std::uint64_t since = 0) {
    auto r = call<GetUpdatesRoute>(*api, u.secret(), GetUpdatesRequestV2{since});
    EXPECT_TRUE(r && *r);
    std::set<base::Uuid> out;
    if (r && *r) {
      for (const auto& f : (*r)->file_metadata) out.insert(ks::tree::signed_id(f));
    }
    return out;
  }
  std::uint64_t version_of(const User& u) {
    auto r = call<GetUpdatesRoute>(*api, u.secret(), GetUpdatesRequestV2{0});
    return r && *r ? (*r)->as_of_metadata_version : 0;
  }
  static m::SignedMeta with_grant(const User& signer, const m::SignedMeta& file,
                                  m::UserAccessInfo g) {
    return changed(signer, file, [&](m::Meta& x) { m::meta_user_access_keys(x).push_back(g); });
  }
  static m::SignedMeta link_to(const User& u, const base::Uuid& parent, const base::Uuid& target,
                               std::string_view name) {
    return signed_by(u, file_meta(u.key(), parent, name, m::file_type::Link{target}));
  }
};

TEST_F(SharesFixture, OwnerSharesAndGranteesReceiveAndWrite) {
  User alice = registered("alice");
  User bob = registered("bob");
  User carol = registered("carol");
  User dave = registered("dave");
  auto shared = child_of(alice, alice.root, "shared");
  auto old_child = child_of(alice, shared, "made before the share");
  auto kept = child_of(alice, alice.root, "kept");
  create(alice, {shared, old_child, kept});
  const std::uint64_t bob_before = version_of(bob);
  const std::uint64_t dave_before = version_of(dave);

  // Only the owner (or a writer) grants.
  auto by_bob = with_grant(bob, shared, grant(bob, bob, UserAccessMode::Write));
  EXPECT_EQ(upsert_error(bob, {FileDiff{shared, by_bob}}), UpsertError::NotPermissioned);
  auto granted = changed(alice, shared, [&](m::Meta& x) {
    m::meta_user_access_keys(x).push_back(grant(alice, bob, UserAccessMode::Write));
    m::meta_user_access_keys(x).push_back(grant(alice, carol, UserAccessMode::Read));
  });
  ASSERT_EQ(upsert_error(alice, {FileDiff{shared, granted}}), std::nullopt);

  // The grantees pull the share with everything below it, however old, and nothing else.
  const std::set<base::Uuid> share_ids = {ks::tree::signed_id(shared), ks::tree::signed_id(old_child)};
  EXPECT_EQ(pulled_ids(bob, bob_before), share_ids);
  auto carol_all = pulled_ids(carol);
  EXPECT_TRUE(carol_all.contains(ks::tree::signed_id(shared)));
  EXPECT_TRUE(carol_all.contains(ks::tree::signed_id(old_child)));
  EXPECT_FALSE(carol_all.contains(ks::tree::signed_id(kept)));
  EXPECT_TRUE(pulled_ids(dave, dave_before).empty());

  // A writer adds a file to the owner's tree, owned by the owner; the owner pulls it.
  const std::uint64_t alice_before = version_of(alice);
  auto by_writer = signed_by(
      bob, file_meta(alice.key(), ks::tree::signed_id(shared), "from bob", m::file_type::Folder{}));
  ASSERT_EQ(upsert_error(bob, {FileDiff{std::nullopt, by_writer}}), std::nullopt);
  EXPECT_EQ(pulled_ids(alice, alice_before), std::set<base::Uuid>{ks::tree::signed_id(by_writer)});

  struct Case {
    const char* what;
    const User* who;
    std::vector<FileDiff> diffs;
    UpsertError want;
  };
  auto rename = [&](const User& who, const m::SignedMeta& f) {
    return FileDiff{f, changed(who, f, [](m::Meta& x) { m::meta_name(x).hmac[0] ^= 1; })};
  };
  auto owned_by_bob = child_of(bob, shared, "owned by bob");
  // bob may write this file of alice's, by a grant on it alone, not the folder it lies in.
  auto lent = with_grant(alice, child_of(alice, kept, "lent to bob"),
                         grant(alice, bob, UserAccessMode::Write));
  ASSERT_EQ(upsert_error(alice, {FileDiff{std::nullopt, lent}}), std::nullopt);
  auto bob_folder = child_of(bob, bob.root, "bob's");
  ASSERT_EQ(upsert_error(bob, {FileDiff{std::nullopt, bob_folder}}), std::nullopt);
  auto moved_out = [&](const m::SignedMeta& to, bool takes_it) {
    return FileDiff{lent, changed(bob, lent, [&](m::Meta& x) {
                      m::meta_parent(x) = ks::tree::signed_id(to);
                      if (takes_it) m::meta_owner(x) = bob.key();
                    })};
  };
  const std::vector<Case> refused = {
      {"a reader writes in the share",
       &carol,
       {FileDiff{std::nullopt, signed_by(carol, file_meta(alice.key(), ks::tree::signed_id(shared),
                                                          "from carol", m::file_type::Folder{}))}},
       UpsertError::NotPermissioned},
      {"a reader renames a shared file",
       &carol,
       {rename(carol, old_child)},
       UpsertError::NotPermissioned},
      {"a stranger renames a shared file",
       &dave,
       {rename(dave, old_child)},
       UpsertError::NotPermissioned},
      {"a stranger renames an unshared file",
       &dave,
       {rename(dave, kept)},
       UpsertError::NotPermissioned},
      {"a writer renames the top of the share, in a folder it cannot write",
       &bob,
       {rename(bob, granted)},
       UpsertError::NotPermissioned},
      {"a writer of a file alone moves it out of the owner's folder into its own",
       &bob,
       {moved_out(bob_folder, true)},
       UpsertError::NotPermissioned},
      {"a writer of a file alone moves it, still the owner's, into a folder it writes",
       &bob,
       {moved_out(shared, false)},
       UpsertError::NotPermissioned},
      {"a writer files its own file in the owner's tree",
       &bob,
       {FileDiff{std::nullopt, owned_by_bob}},
       UpsertError::validation(
           ValidationFailure::file_with_different_owner_parent(ks::tree::signed_id(owned_by_bob)))},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(upsert_error(*c.who, c.diffs), c.want) << c.what;
  }

  // A reader may reject the share: withdraw its own grant and change nothing else.
  auto rejected = changed(carol, granted, [&](m::Meta& x) {
    for (auto& g : m::meta_user_access_keys(x)) {
      if (g.encrypted_for == carol.key()) g.deleted = true;
    }
  });
  ASSERT_EQ(upsert_error(carol, {FileDiff{granted, rejected}}), std::nullopt);
}

// A withdrawn share leaves the grantee's files: no longer among its ids nor in its updates, so
// its next sync forgets the share and what lies below it.
TEST_F(SharesFixture, AWithdrawnShareLeavesTheGrantee) {
  User alice = registered("alice");
  User bob = registered("bob");
  auto shared = child_of(alice, alice.root, "shared");
  auto inside = child_of(alice, shared, "inside");
  create(alice, {shared, inside});
  auto granted = with_grant(alice, shared, grant(alice, bob, UserAccessMode::Write));
  ASSERT_EQ(upsert_error(alice, {FileDiff{shared, granted}}), std::nullopt);
  auto ids_of = [&](const User& u) {
    auto r = call<GetFileIdsRoute>(*api, u.secret(), EmptyRequest{});
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->ids : std::set<base::Uuid>{};
  };
  EXPECT_TRUE(ids_of(bob).contains(ks::tree::signed_id(inside)));
  const std::uint64_t bob_before = version_of(bob);

  auto withdrawn = changed(alice, granted, [&](m::Meta& x) {
    for (auto& g : m::meta_user_access_keys(x)) g.deleted = true;
  });
  auto touched_inside = changed(alice, inside, [](m::Meta&) {});
  ASSERT_EQ(upsert_error(alice, {FileDiff{granted, withdrawn}, FileDiff{inside, touched_inside}}),
            std::nullopt);
  EXPECT_FALSE(ids_of(bob).contains(ks::tree::signed_id(shared)));
  EXPECT_FALSE(ids_of(bob).contains(ks::tree::signed_id(inside)));
  EXPECT_TRUE(pulled_ids(bob, bob_before).empty());
  EXPECT_TRUE(pulled_ids(bob).count(ks::tree::signed_id(shared)) == 0);
  EXPECT_TRUE(pulled_ids(alice).contains(ks::tree::signed_id(shared)));
}

// The grantee sees nothing above the share's top, so a deletion up there ends the share for the
// grantee, as a withdrawal does; a deletion the grantee can see (of the top, or below it) is
// handed out as any change.
TEST_F(SharesFixture, AShareDeletedAboveItsTopLeavesTheGrantee) {
  User alice = registered("alice");
  User bob = registered("bob");
  auto up = child_of(alice, alice.root, "up");
  auto shared = child_of(alice, up, "shared");
  auto inside = child_of(alice, shared, "inside");
  auto below = child_of(alice, inside, "below");
  auto top2 = child_of(alice, alice.root, "second");
  auto in2 = child_of(alice, top2, "in second");
  create(alice, {up, shared, inside, below, top2, in2});
  auto granted = with_grant(alice, shared, grant(alice, bob, UserAccessMode::Write));
  auto granted2 = with_grant(alice, top2, grant(alice, bob, UserAccessMode::Read));
  ASSERT_EQ(upsert_error(alice, {FileDiff{shared, granted}, FileDiff{top2, granted2}}),
            std::nullopt);
  auto ids_of = [&](const User& u) {
    auto r = call<GetFileIdsRoute>(*api, u.secret(), EmptyRequest{});
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->ids : std::set<base::Uuid>{};
  };
  auto deleted = [&](const m::SignedMeta& f) {
    return changed(alice, f, [](m::Meta& x) { m::meta_is_deleted(x) = true; });
  };
  const auto id = [](const m::SignedMeta& f) { return ks::tree::signed_id(f); };

  // Deletions bob can see: a folder inside the share, and the top of the other share.
  std::uint64_t bob_before = version_of(bob);
  ASSERT_EQ(upsert_error(alice, {FileDiff{inside, deleted(inside)},
                                 FileDiff{granted2, deleted(granted2)}}),
            std::nullopt);
  EXPECT_EQ(ids_of(bob), (std::set<base::Uuid>{id(bob.root), id(shared), id(inside), id(below),
                                               id(top2), id(in2)}));
  const auto pulled = pulled_ids(bob, bob_before);
  EXPECT_TRUE(pulled.contains(id(inside)) && pulled.contains(id(top2)));

  // A deletion above the top: the share leaves bob's ids and pulls; alice still sees it all.
  bob_before = version_of(bob);
  ASSERT_EQ(upsert_error(alice, {FileDiff{up, deleted(up)}}), std::nullopt);
  EXPECT_EQ(ids_of(bob), (std::set<base::Uuid>{id(bob.root), id(top2), id(in2)}));
  EXPECT_TRUE(pulled_ids(bob, bob_before).empty());
  EXPECT_EQ(pulled_ids(bob), (std::set<base::Uuid>{id(bob.root), id(top2), id(in2)}));
  for (const auto& f : {up, shared, inside, below}) EXPECT_TRUE(ids_of(alice).contains(id(f)));
}

TEST_F(SharesFixture, LinksPlaceSharedFilesOnce) {
  User alice = registered("alice");
  User bob = registered("bob");
  auto shared = child_of(alice, alice.root, "shared");
  auto unshared = child_of(alice, alice.root, "unshared");
  create(alice, {shared, unshared});
  auto granted = with_grant(alice, shared, grant(alice, bob, UserAccessMode::Read));
  ASSERT_EQ(upsert_error(alice, {FileDiff{shared, granted}}), std::nullopt);

  const base::Uuid bob_root = ks::tree::signed_id(bob.root);
  auto link = link_to(bob, bob_root, ks::tree::signed_id(shared), "shared here");
  create(bob, {link});

  auto bob_folder = child_of(bob, bob.root, "mine");
  create(bob, {bob_folder});
  auto second = link_to(bob, bob_root, ks::tree::signed_id(shared), "and here");
  auto to_hidden = link_to(bob, bob_root, ks::tree::signed_id(unshared), "not mine to see");
  auto to_own = link_to(bob, bob_root, ks::tree::signed_id(bob_folder), "to my own");
  struct Case {
    const char* what;
    m::SignedMeta file;
    ValidationFailure want;
  };
  const std::vector<Case> cases = {
      {"a second link to the share", second,
       ValidationFailure::duplicate_link(ks::tree::signed_id(shared))},
      // Judged on bob's own tree: the server holds the target, bob does not.
      {"a link to a file not shared with bob", to_hidden,
       ValidationFailure::broken_link(ks::tree::signed_id(to_hidden))},
      {"a link to bob's own folder", to_own, ValidationFailure::owned_link(ks::tree::signed_id(to_own))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upsert_error(bob, {FileDiff{std::nullopt, c.file}}), UpsertError::validation(c.want))
        << c.what;
  }

  // A link may not sit inside something bob shares himself.
  auto bob_shared = with_grant(bob, bob_folder, grant(bob, alice, UserAccessMode::Read));
  auto moved_in =
      changed(bob, link, [&](m::Meta& x) { m::meta_parent(x) = ks::tree::signed_id(bob_folder); });
  EXPECT_EQ(upsert_error(bob, {FileDiff{bob_folder, bob_shared}, FileDiff{link, moved_in}}),
            UpsertError::validation(
                ValidationFailure::shared_link(ks::tree::signed_id(link), ks::tree::signed_id(bob_folder))));
}

// The binary pull is written from the stored records inside the transaction; its bytes are those
// of the reply the handler builds, for every caller and version: a share received, files a
// grantee wrote, a record the server hands out in place of the stored one (once, and beside it),
// a caller with no account.
TEST_F(SharesFixture, TheBinaryPullIsTheEncodingOfTheHandlersReplyByteForByte) {
  User alice = registered("alice");
  User bob = registered("bob");
  User carol = registered("carol");
  const User stranger = make_user("stranger");
  auto shared = child_of(alice, alice.root, "shared");
  auto below = child_of(alice, shared, "below");
  auto kept = child_of(alice, alice.root, "kept");
  create(alice, {shared, below, kept});
  const std::uint64_t before_share = version_of(alice);
  auto granted = with_grant(alice, shared, grant(alice, bob, UserAccessMode::Write));
  ASSERT_EQ(upsert_error(alice, {FileDiff{shared, granted}}), std::nullopt);
  auto by_bob = signed_by(
      bob, file_meta(alice.key(), ks::tree::signed_id(shared), "from bob", m::file_type::Folder{}));
  ASSERT_EQ(upsert_error(bob, {FileDiff{std::nullopt, by_bob}}), std::nullopt);
  create(bob, {child_of(bob, bob.root, "bob's own")});
  const std::uint64_t before_forged = version_of(alice);
  for (const auto& [path, file] :
       {std::pair{"/__admin/forge-metadata", kept}, std::pair{"/__admin/forge-metadata-twice", below}}) {
    HttpRequest forge;
    forge.method = "POST";
    forge.target = path;
    forge.body = ks::encoding::to_json(
        changed(alice, file, [](m::Meta& x) { m::meta_name(x).hmac[0] ^= 1; }));
    ASSERT_EQ(api->handle(forge).status, 200u) << path;
  }
  const std::uint64_t latest = version_of(alice);
  for (const User* u : std::vector<const User*>{&alice, &bob, &carol, &stranger}) {
    for (std::uint64_t since : {std::uint64_t{0}, before_share, before_forged, latest}) {
      SCOPED_TRACE(u->account.username + " since " + std::to_string(since));
      const HttpResponse got =
          api->handle(make_api_request<GetUpdatesRoute>(u->secret(), GetUpdatesRequestV2{since}));
      std::optional<RouteReply<GetUpdatesRoute>> want;
      ASSERT_TRUE(store->transact([&](ServerDb& db) {
        want.emplace(handle<GetUpdatesRoute>(db, Caller{u->key()}, GetUpdatesRequestV2{since}));
        return false;
      }));
      const base::Bytes bytes = encode_reply(WireFormat::Bincode, *want);
      EXPECT_EQ(base::to_hex(base::as_bytes(std::string_view(got.body))), base::to_hex(bytes));
      EXPECT_EQ(got.status, u == &stranger ? 409u : 200u);
      EXPECT_EQ(got.content_type, "application/octet-stream");
      if (u == &alice && since == before_forged) {
        ASSERT_TRUE(want->has_value());
        EXPECT_EQ((*want)->file_metadata.size(), 3u) << "kept once forged, below forged and stored";
      }
    }
  }
}

}  // namespace
}  // namespace server
