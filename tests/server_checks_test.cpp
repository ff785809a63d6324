// The running server's own checks, reached through the client's request pipeline: a request
// signed by another key than the one it names, a stale upsert, and a tree rule broken by an
// upsert, answered with its validation failure and turned into the kind the client reports.
#include <gtest/gtest.h>

#include <optional>

#include "ks/api/error_convert.h"
#include "ks/api/wire.h"
#include "ks/core/ks.h"
#include "ks/core/test_support.h"
#include "ks/model/meta_builders.h"
#include "ks/model/signed.h"
#include "ks/net/endpoints.h"
#include "ks/service/account.h"
#include "support/core_device.h"
#include "support/test_server.h"

namespace {

namespace m = ks::model;
namespace api = ks::api;
namespace net = ks::net;

using ServerChecksCore = test_support::CoreDevice;

// A folder below `parent`; the server never decrypts names, so one zero key serves.
m::SignedMeta server_checks_folder(const m::Account& a, const base::Uuid& parent,
                                   std::string_view name) {
  const m::AesKey key{};
  auto meta = m::new_file_meta(base::Uuid::new_v4(), key, m::account_public_key(a), parent, key,
                               name, m::file_type::Folder{}, std::nullopt);
  return *m::sign_file_metadata_with_account(std::move(*meta), a);
}

TEST(ServerChecks, WrongKeyStaleUpsertAndBrokenRuleOverTheWire) {
  test_support::TestServer server;
  ServerChecksCore c;
  auto alice = ks::service::create_account(*c.core, "alice", server.base_url(), false);
  ASSERT_TRUE(alice) << base::debug_string(alice.error());
  const auto& client = c.core->client;

  // Signed with another key than the one the envelope names.
  auto forged = m::sign(m::SecretKey::generate(), m::account_public_key(*alice),
                        api::EmptyRequest{}, [] { return m::get_time(); });
  ASSERT_TRUE(forged);
  api::SignedRequestEnvelope<api::EmptyRequest> envelope{std::move(*forged), "26.12.2"};
  auto body = api::encode_envelope(api::WireFormat::Bincode, envelope);
  auto reply = server.http("GET", "/get-usage", std::string(base::as_text(body)),
                           {{"Accept-Version", "26.12.2"}, {"X-Kestrelle-Wire-Format", "bincode"}});
  auto read = api::decode_route_reply<api::GetUsageRoute>(api::WireFormat::Bincode,
                                                          base::as_bytes(reply.body));
  ASSERT_TRUE(read);
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().tag(), api::ServerErrorReplyTag::InvalidAuth);

  auto pulled = ks::net::fetch_updates(client, *alice, 0);
  ASSERT_TRUE(pulled);
  ASSERT_EQ(pulled->file_metadata.size(), 1u);
  const base::Uuid root = ks::tree::signed_id(pulled->file_metadata[0]);

  auto notes = server_checks_folder(*alice, root, "notes");
  ASSERT_TRUE(ks::net::send_file_metadata(client, *alice, {api::FileDiff{std::nullopt, notes}}));
  m::Meta renamed_meta = ks::tree::meta_of(notes);
  m::meta_name(renamed_meta).hmac[0] ^= 1;
  auto renamed = *m::sign_file_metadata_with_account(renamed_meta, *alice);
  ASSERT_TRUE(ks::net::send_file_metadata(client, *alice, {api::FileDiff{notes, renamed}}));
  auto stale = ks::net::send_file_metadata(client, *alice, {api::FileDiff{notes, renamed}});
  ASSERT_FALSE(stale);
  ASSERT_NE(stale.error().endpoint_error(), nullptr);
  EXPECT_EQ(*stale.error().endpoint_error(), api::UpsertError::OldVersionIncorrect);

  // A second folder with the renamed one's name: the failure names both files.
  m::Meta clash_meta = ks::tree::meta_of(server_checks_folder(*alice, root, "other"));
  m::meta_name(clash_meta) = m::meta_name(ks::tree::meta_of(renamed));
  auto clash = *m::sign_file_metadata_with_account(clash_meta, *alice);
  auto refused = ks::net::send_file_metadata(client, *alice, {api::FileDiff{std::nullopt, clash}});
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().endpoint_error(), nullptr);
  EXPECT_EQ(*refused.error().endpoint_error(),
            api::UpsertError::validation(
                ks::ValidationFailure::path_conflict({ks::tree::signed_id(notes), ks::tree::signed_id(clash)})));
  // The client reports it as unexpected, naming the rule.
  auto kind =
      ks::api::ks_err_from_api_error<api::Route::UpsertFileMetadataV2>(std::move(refused.error()))
          .kind();
  EXPECT_EQ(kind.tag(), ks::KsErrTag::Unexpected);
  EXPECT_NE(kind.unexpected_text()->find("PathConflict"), std::string::npos)
      << *kind.unexpected_text();
}

}  // namespace
