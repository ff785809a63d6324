// The API in-process: registration, lookups, upserts against stale state, documents, signatures,
// versions, faults and the restart of the database.
#include <gtest/gtest.h>

#include <filesystem>

#include "api.h"
#include "base/uuid.h"
#include "ks/model/meta_builders.h"
#include "ks/tree/tree.h"
#include "store.h"
#include "test_client.h"
#include "test_fixture.h"

namespace server {
namespace {

using namespace ks::api;
namespace m = ks::model;

// Takes the inner result of a decoded reply. Success maps to nullopt, which equals no tag, so a
// test expecting an error fails plainly instead of reading an error that isn't there.
template <class R>
std::optional<ServerErrorReplyTag> tag_of(const R& r) {
  if (r) return std::nullopt;
  return r.error().tag();
}

// Runs one registration and the three lookups that depend on it through each wire format, so a
// field that one format encodes differently shows up as a mismatch here.
TEST_F(ApiFixture, RegistrationAndLookupsInBothFormats) {
  for (auto format : {WireFormat::Bincode, WireFormat::Json}) {
    // Both passes share one store, and a second "alice" would be refused as taken, so the JSON
    // pass registers under another name.
    User alice = make_user(format == WireFormat::Json ? "alice-json" : "alice");
    auto created = call<NewAccountRoute>(
        *api, alice.account.private_key,
        NewAccountRequestV2{alice.account.username, alice.key(), alice.root}, format);
    // A reply has two layers: the outer result says that the response could be decoded, the inner
    // one whether the route accepted the request. The outer one has to be checked first, since the
    // inner one is reached through it.
    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(created->has_value());

    auto name = call<GetUsernameRoute>(*api, alice.account.private_key,
                                       GetUsernameRequest{alice.key()}, format);
    ASSERT_TRUE(name && *name);
    EXPECT_EQ((*name)->username, alice.account.username);
    auto key = call<GetPublicKeyRoute>(*api, alice.account.private_key,
                                       GetPublicKeyRequest{alice.account.username}, format);
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->key, alice.key());

    // Version 0 asks for everything. Registration stored just the root, so one record comes back,
    // and the version reached is the one that registration reported as last_synced. A client can
    // therefore go on pulling from last_synced without missing its own root.
    auto updates =
        call<GetUpdatesRoute>(*api, alice.account.private_key, GetUpdatesRequestV2{0}, format);
    ASSERT_TRUE(updates && *updates);
    ASSERT_EQ((*updates)->file_metadata.size(), 1u);
    EXPECT_EQ((*updates)->as_of_metadata_version, (*created)->last_synced);
  }
}

// Each refusal is provoked by a request that is right in its other parts, so the error returned
// can be traced to a single cause.
TEST_F(ApiFixture, RegistrationRefusals) {
  User alice = make_user("alice");
  ASSERT_TRUE(register_user(alice).has_value());

  // A second user made under the same name is refused for the name; the account already registered
  // is the one that keeps it.
  User same_name = make_user("alice");
  auto taken = register_user(same_name);
  ASSERT_FALSE(taken);
  EXPECT_EQ(*taken.error().endpoint_error(), NewAccountError::UsernameTaken);

  // The copy keeps alice's keys but takes a free name, and a new root is built and signed for the
  // renamed account. The name check therefore passes and the refusal turns on the key.
  User same_key = alice;
  same_key.account.username = "alice2";
  same_key.root =
      *m::sign_file_metadata_with_account(*m::new_root_meta(same_key.account), same_key.account);
  auto key_taken = register_user(same_key);
  ASSERT_FALSE(key_taken);
  EXPECT_EQ(*key_taken.error().endpoint_error(), NewAccountError::PublicKeyTaken);

  // The cases are an empty name, an upper-case letter, a space, a plus sign and 33 characters. The
  // plus sign is refused only for an ordinary registration: BillingAndSubAccounts creates
  // "alice+bot" through the sub-account route.
  for (const std::string& bad :
       std::vector<std::string>{"", "Alice", "a b", "a+b", std::string(33, 'a')}) {
    User u = make_user(bad);
    auto r = register_user(u);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(*r.error().endpoint_error(), NewAccountError::InvalidUsername) << bad;
  }
  // The lookup is signed by alice, who is registered, so the error concerns the name asked for and
  // not the caller. The outer result still holds, because an endpoint error is a well-formed
  // reply.
  auto unknown =
      call<GetPublicKeyRoute>(*api, alice.account.private_key, GetPublicKeyRequest{"nobody"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown->error().endpoint_error(), GetPublicKeyError::UserNotFound);
}

// Covers the refusals given before a handler runs. They arrive as general server errors, which is
// why tag_of is compared here and not endpoint_error.
TEST_F(ApiFixture, WrongSignatureIsInvalidAuthAndOldClientMustUpdate) {
  User alice = make_user("alice");
  ASSERT_TRUE(register_user(alice).has_value());

  // The body's signature no longer matches what it signs.
  HttpRequest forged = make_api_request<GetUsageRoute>(alice.account.private_key, EmptyRequest{});
  forged.body[3] ^= 1;  // inside the timestamp, the first thing signed
  auto r = read_api_reply<GetUsageRoute>(api->handle(forged));
  ASSERT_TRUE(r);
  EXPECT_EQ(tag_of(*r), ServerErrorReplyTag::InvalidAuth);

  HttpRequest old = make_api_request<GetUsageRoute>(alice.account.private_key, EmptyRequest{});
  // Body and signature stay intact, so the missing header alone causes the refusal: a client that
  // doesn't state its version is treated like one that is too old.
  old.headers.erase("accept-version");
  auto update = read_api_reply<GetUsageRoute>(api->handle(old));
  ASSERT_TRUE(update);
  EXPECT_EQ(tag_of(*update), ServerErrorReplyTag::ClientUpdateRequired);

  // The last argument is the signing time in milliseconds. A value of 1000 lies far behind the
  // server's clock, so the signature matches its contents and the request is still refused for its
  // age.
  HttpRequest stale = make_api_request<GetUsageRoute>(alice.account.private_key, EmptyRequest{},
                                                      WireFormat::Bincode, 1000);
  auto expired = read_api_reply<GetUsageRoute>(api->handle(stale));
  ASSERT_TRUE(expired);
  EXPECT_EQ(tag_of(*expired), ServerErrorReplyTag::ExpiredAuth);

  // A wrong method is answered by the HTTP status, so this check reads the response directly
  // instead of decoding a reply.
  HttpRequest wrong_method = make_api_request<GetUsageRoute>(alice.account.private_key, {});
  wrong_method.method = "POST";
  EXPECT_EQ(api->handle(wrong_method).status, 405u);
}

// The steps build on each other: create, repeat, rename, replay the rename, then two refused
// writes. After the restart the store must hold the effect of the accepted ones alone.
TEST_F(ApiFixture, UpsertComparesOldAndKeepsStateAcrossRestart) {
  User alice = make_user("alice");
  ASSERT_TRUE(register_user(alice).has_value());
  auto folder = child_of(alice, alice.root, "notes");

  // A diff with no old side claims that the file is new to the server. The next call sends the
  // same diff and fails because that claim has stopped being true.
  auto created = call<UpsertRoute>(*api, alice.account.private_key,
                                   UpsertRequestV2{{FileDiff{std::nullopt, folder}}});
  ASSERT_TRUE(created && *created);

  // The same creation again: the server now holds the file, so `old` is required.
  auto again = call<UpsertRoute>(*api, alice.account.private_key,
                                 UpsertRequestV2{{FileDiff{std::nullopt, folder}}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error().endpoint_error()->tag(), UpsertErrorTag::OldVersionRequired);

  // Flipping one bit of the name's HMAC makes the record count as changed without encrypting a new
  // name. The altered record has to be signed again, since the old signature covers the old
  // contents.
  auto renamed_meta = ks::tree::meta_of(folder);
  m::meta_name(renamed_meta).hmac[0] ^= 1;
  auto renamed = *m::sign_file_metadata_with_account(renamed_meta, alice.account);
  ASSERT_TRUE((call<UpsertRoute>(*api, alice.account.private_key,
                                 UpsertRequestV2{{FileDiff{folder, renamed}}}))
                  ->has_value());
  // `folder` is stale now.
  auto stale = call<UpsertRoute>(*api, alice.account.private_key,
                                 UpsertRequestV2{{FileDiff{folder, renamed}}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->error().endpoint_error()->tag(), UpsertErrorTag::OldVersionIncorrect);

  // An orphan is a validation failure carried on the wire.
  auto lost = child_of(alice, child_of(alice, alice.root, "never sent"), "lost");
  auto orphan = call<UpsertRoute>(*api, alice.account.private_key,
                                  UpsertRequestV2{{FileDiff{std::nullopt, lost}}});
  ASSERT_TRUE(orphan);
  ASSERT_EQ(orphan->error().endpoint_error()->tag(), UpsertErrorTag::Validation);
  EXPECT_EQ(*orphan->error().endpoint_error()->validation_failure(),
            ks::ValidationFailure::orphan(ks::tree::signed_id(lost)));

  // Another user may not write into alice's tree.
  User bob = make_user("bob");
  ASSERT_TRUE(register_user(bob).has_value());
  // The record sits under alice's root but is signed by bob, who also sends it. Signer and caller
  // agree, so the refusal comes from bob's lack of rights in that tree.
  auto intruder_meta = ks::tree::meta_of(child_of(alice, alice.root, "x"));
  auto intruder = *m::sign_file_metadata_with_account(intruder_meta, bob.account);
  auto refused = call<UpsertRoute>(*api, bob.account.private_key,
                                   UpsertRequestV2{{FileDiff{std::nullopt, intruder}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error().endpoint_error()->tag(), UpsertErrorTag::NotPermissioned);

  // Reopening the database before reading shows that accepted changes were stored and refused ones
  // left nothing: just the root and the folder remain.
  reopen();
  auto ids = call<GetFileIdsRoute>(*api, alice.account.private_key, EmptyRequest{});
  ASSERT_TRUE(ids && *ids);
  EXPECT_EQ((*ids)->ids, (std::set<base::Uuid>{ks::tree::signed_id(alice.root), ks::tree::signed_id(folder)}));
  auto pulled = call<GetUpdatesRoute>(*api, alice.account.private_key, GetUpdatesRequestV2{0});
  ASSERT_TRUE(pulled && *pulled);
  // The rename replaced the folder's record under the same id, so the pull has two entries, not
  // three.
  ASSERT_EQ((*pulled)->file_metadata.size(), 2u);
  // Nothing since the newest version.
  auto none = call<GetUpdatesRoute>(*api, alice.account.private_key,
                                    GetUpdatesRequestV2{(*pulled)->as_of_metadata_version});
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->file_metadata.empty());
}

// The three rules show three outcomes: a general server error, an error of the endpoint's own
// type, and a dropped response. Registration comes first so that the real handler can succeed once
// a rule has run out.
TEST_F(ApiFixture, ScriptedFaultsAnswerInsteadOfTheRoute) {
  User alice = make_user("alice");
  ASSERT_TRUE(register_user(alice).has_value());
  faults.replace(
      *parse_fault_rules("/get-usage error InternalError times 1\n"
                         "/get-file-ids endpoint UserNotFound\n"
                         "/get-updates-v2 drop\n"));
  // "times 1" is used up by the first call, so the second, identical one reaches the handler. It
  // reports one entry of 1000 bytes, the cost of alice's root.
  auto first = call<GetUsageRoute>(*api, alice.account.private_key, EmptyRequest{});
  ASSERT_TRUE(first);
  EXPECT_EQ(tag_of(*first), ServerErrorReplyTag::InternalError);
  auto second = call<GetUsageRoute>(*api, alice.account.private_key, EmptyRequest{});
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->usages.size(), 1u);
  EXPECT_EQ((*second)->usages[0].size_bytes, 1000u);
  auto ids = call<GetFileIdsRoute>(*api, alice.account.private_key, EmptyRequest{});
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids->error().endpoint_error(), UserNotFoundError::UserNotFound);
  // A dropped response carries a flag and no reply worth decoding, so the flag is read from the
  // response itself.
  EXPECT_TRUE(api->handle(make_api_request<GetUpdatesRoute>(alice.account.private_key, {})).drop);

  // An unknown action or error name makes the whole parse fail, so a misspelt rule can't pass for
  // a script that does nothing.
  EXPECT_FALSE(parse_fault_rules("/get-usage explode\n"));
  EXPECT_FALSE(parse_fault_rules("/get-usage error Nope\n"));
}

// The order matters: sub-accounts need a subscription, so the same creation is tried before and
// after checkout, and the subscription is canceled last.
TEST_F(ApiFixture, BillingAndSubAccounts) {
  User alice = make_user("alice");
  ASSERT_TRUE(register_user(alice).has_value());
  User bot = make_user("alice+bot");
  // The counter 0 is already right here, which leaves the missing subscription as the reason for
  // the refusal.
  auto not_premium = call<NewSubAccountRoute>(
      *api, alice.account.private_key, NewSubAccountRequest{"alice+bot", bot.key(), bot.root, 0});
  ASSERT_TRUE(not_premium);
  EXPECT_EQ(*not_premium->error().endpoint_error(), NewSubAccountError::NotPremium);

  auto checkout = call<StripeCheckoutRoute>(*api, alice.account.private_key, EmptyRequest{});
  ASSERT_TRUE(checkout && *checkout);
  // The link starts with the base URL made by Api::set_port, here with port 1.
  EXPECT_TRUE((*checkout)->url.starts_with("http://127.0.0.1:1/billing/"));
  auto info = call<GetSubscriptionInfoRoute>(*api, alice.account.private_key, EmptyRequest{});
  ASSERT_TRUE(info && *info && (*info)->subscription_info);

  // The server expects 0, so 7 is refused. The next call succeeds with 0, which shows that the
  // refused attempt did not move the counter.
  auto wrong_counter = call<NewSubAccountRoute>(
      *api, alice.account.private_key, NewSubAccountRequest{"alice+bot", bot.key(), bot.root, 7});
  ASSERT_TRUE(wrong_counter);
  EXPECT_EQ(*wrong_counter->error().endpoint_error(), NewSubAccountError::CounterIncorrect);
  auto made = call<NewSubAccountRoute>(*api, alice.account.private_key,
                                       NewSubAccountRequest{"alice+bot", bot.key(), bot.root, 0});
  ASSERT_TRUE(made && *made);
  auto list = call<ListSubAccountsRoute>(*api, alice.account.private_key, EmptyRequest{});
  ASSERT_TRUE(list && *list);
  // One creation moves the counter from 0 to 1. The new account's usage is the 1000 bytes of its
  // own root.
  EXPECT_EQ((*list)->next_counter, 1u);
  ASSERT_EQ((*list)->sub_accounts.size(), 1u);
  EXPECT_EQ((*list)->sub_accounts[0].username, "alice+bot");
  EXPECT_EQ((*list)->sub_accounts[0].usage, 1000u);

  ASSERT_TRUE((call<DeleteSubAccountRoute>(*api, alice.account.private_key,
                                           GetPublicKeyRequest{"alice+bot"}))
                  ->has_value());
  // Deletion also ends the lookup by key, so the former sub-account is now unknown to the server.
  auto gone =
      call<GetUsernameRoute>(*api, alice.account.private_key, GetUsernameRequest{bot.key()});
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone->error().endpoint_error(), UserNotFoundError::UserNotFound);

  ASSERT_TRUE((call<CancelSubscriptionRoute>(*api, alice.account.private_key, EmptyRequest{}))
                  ->has_value());
  // The paid period is still running, so a second cancellation reports AlreadyCanceled and not
  // NotPremium.
  auto twice = call<CancelSubscriptionRoute>(*api, alice.account.private_key, EmptyRequest{});
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice->error().endpoint_error(), CancelSubscriptionError::AlreadyCanceled);
}

TEST_F(ApiFixture, DebugUploadsAreKeptForRegisteredUsersOnly) {
  User alice = make_user("alice");
  ASSERT_TRUE(register_user(alice).has_value());
  // The stranger signs correctly but never registers, so the refusal comes from the handler's
  // account lookup.
  User stranger = make_user("stranger");
  DebugInfo info;
  info.name = "alice";
  auto refused =
      call<UpsertDebugInfoRoute>(*api, stranger.account.private_key, UpsertDebugInfoRequest{info});
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused->error().endpoint_error(), UpsertDebugInfoError::NotPermissioned);
  auto kept =
      call<UpsertDebugInfoRoute>(*api, alice.account.private_key, UpsertDebugInfoRequest{info});
  ASSERT_TRUE(kept && *kept);

  reopen();
  HttpRequest list;
  list.method = "GET";
  list.target = "/__admin/debug-info";
  HttpResponse r = api->handle(list);
  EXPECT_EQ(r.status, 200u);
  std::vector<DebugUpload> uploads;
  // The table is read directly to check the sender and the contents, because the JSON page is only
  // searched for the name.
  ASSERT_TRUE(store->transact([&](ServerDb& db) {
    uploads = db.table<kDebugUploads>().get();
    return false;
  }));
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].from, alice.key());
  EXPECT_EQ(uploads[0].info.name, "alice");
  EXPECT_NE(r.body.find("\"alice\""), std::string::npos);
}

}  // namespace
}  // namespace server
