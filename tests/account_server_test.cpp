// Account creation, import and lookups of the core against the local server.
#include <gtest/gtest.h>

#include <optional>

#include "ks/core/ks.h"
#include "ks/core/test_support.h"
#include "ks/core/transactions.h"
#include "ks/model/account_phrase.h"
#include "ks/net/endpoints.h"
#include "ks/service/account.h"
#include "ks/service/account_text.h"
#include "support/core_device.h"
#include "support/test_server.h"

namespace {

namespace m = ks::model;
namespace svc = ks::service;

using Core = test_support::CoreDevice;

TEST(AccountServer, CreateImportByKeyAndPhraseLookupsAndRestart) {
  test_support::TestServer server;
  Core first;
  auto account = svc::create_account(*first.core, "Alice", server.base_url(), false);
  ASSERT_TRUE(account) << base::debug_string(account.error());
  EXPECT_EQ(account->username, "alice");

  // The name is taken now, whatever its case.
  Core taken;
  auto again = svc::create_account(*taken.core, "ALICE", server.base_url(), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ks::KsErrKind::UsernameTaken);

  const std::string key = *svc::export_account_private_key(*first.core);
  Core by_key;
  auto imported = svc::import_account(*by_key.core, key + "\n", server.base_url());
  ASSERT_TRUE(imported) << base::debug_string(imported.error());
  EXPECT_EQ(*imported, *account);

  const auto words = *svc::export_account_phrase(*first.core);
  std::string phrase;
  for (auto w : words) phrase += std::string(w) + " ";
  Core by_phrase;
  auto from_phrase = svc::import_account(*by_phrase.core, phrase, server.base_url());
  ASSERT_TRUE(from_phrase) << base::debug_string(from_phrase.error());
  EXPECT_EQ(*from_phrase, *account);

  // Lookups both ways, signed by the account itself.
  auto pk = ks::net::fetch_public_key(first.core->client, *account, "alice");
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->key, m::account_public_key(*account));
  auto name =
      ks::net::fetch_username(first.core->client, *account, m::account_public_key(*account));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->username, "alice");

  // An unknown key is no account.
  Core stranger;
  auto unknown = svc::import_account(
      *stranger.core, svc::account_key_text(m::SecretKey::generate()), server.base_url());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ks::KsErrKind::AccountNonexistent);

  // The server keeps the account across a restart.
  server.restart();
  Core after;
  auto restored = svc::import_account(*after.core, key, server.base_url());
  ASSERT_TRUE(restored) << base::debug_string(restored.error());
  EXPECT_EQ(restored->username, "alice");
}

TEST(AccountServer, UnreachableServer) {
  std::string url;
  {
    test_support::TestServer server;
    url = server.base_url();
  }
  Core core;
  auto r = svc::create_account(*core.core, "bob", url, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ks::KsErrKind::ServerUnreachable);
  auto i = svc::import_account(*core.core, svc::account_key_text(m::SecretKey::generate()), url);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().kind(), ks::KsErrKind::ServerUnreachable);
}

}  // namespace
