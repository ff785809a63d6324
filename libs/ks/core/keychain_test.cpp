/*
 * Checks that the account is accepted once and refused afterwards, whether the keychain starts
 * empty, starts from a stored account or is raced by several threads, and that file keys can be
 * replaced and are seen by copies.
 */
#include "ks/core/keychain.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ks::core {
namespace {

// Generates a new secret key on each call, so a test keeps the value it stored and compares with
// that.
model::Account account(std::string name) {
  return {std::move(name), "http://127.0.0.1:1", model::SecretKey::generate()};
}

TEST(KeychainTest, EmptyUntilTheFirstStoreThenWrittenOnce) {
  Keychain k = Keychain::from_account(nullptr);
  EXPECT_EQ(k.cached_account().error().kind(), KsErrKind::AccountNonexistent);
  EXPECT_EQ(k.cached_public_key().error().kind(), KsErrKind::AccountNonexistent);

  const auto first = account("alice");
  ASSERT_TRUE(k.cache_account(first));
  EXPECT_EQ(**k.cached_account(), first);
  EXPECT_EQ(*k.cached_public_key(), model::account_public_key(first));

  auto again = k.cache_account(account("bob"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), KsErrKind::AccountExists);
  EXPECT_EQ((*k.cached_account())->username, "alice");
  // The refused store must leave both cells alone; bob's public key beside alice's account would
  // be a broken pair.
  EXPECT_EQ(*k.cached_public_key(), model::account_public_key(first));
}

TEST(KeychainTest, MadeFromAStoredAccountRefusesEveryStore) {
  const auto stored = account("carol");
  Keychain k = Keychain::from_account(&stored);
  EXPECT_EQ(**k.cached_account(), stored);
  EXPECT_EQ(*k.cached_public_key(), model::account_public_key(stored));
  EXPECT_EQ(k.cache_account(account("dave")).error().kind(), KsErrKind::AccountExists);
  EXPECT_EQ((*k.cached_account())->username, "carol");
}

TEST(KeychainTest, RacingStoresHaveExactlyOneWinner) {
  Keychain k = Keychain::from_account(nullptr);
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (k.cache_account(account("u" + std::to_string(i)))) ++won;
    });
  // The results are read only after all eight threads have ended, so no store is still between its
  // two steps.
  for (auto& t : threads) t.join();
  EXPECT_EQ(won, 1);
  // Whichever thread won, the public key must belong to the account held. A loser writing its own
  // key would fail here.
  EXPECT_EQ(*k.cached_public_key(), model::account_public_key(**k.cached_account()));
}

TEST(KeychainTest, FileKeysAreReplacedAndSharedByCopies) {
  Keychain k = Keychain::from_account(nullptr);
  Keychain copy = k;
  const auto id = base::Uuid::new_v4();
  EXPECT_FALSE(*k.contains_key(id));
  EXPECT_EQ(*k.cached_key(id), std::nullopt);

  model::AesKey a{};
  a.fill(1);
  model::AesKey b{};
  b.fill(2);
  ASSERT_TRUE(k.cache_key(id, a));
  ASSERT_TRUE(copy.cache_key(id, b));
  EXPECT_TRUE(*k.contains_key(id));
  // The first key went in through k and the second through copy, so reading b from both shows
  // replacement and sharing at once.
  EXPECT_EQ(*k.cached_key(id), b);
  EXPECT_EQ(*copy.cached_key(id), b);

  // A keychain of its own (a second core in the process) shares nothing.
  Keychain other = Keychain::from_account(nullptr);
  EXPECT_FALSE(*other.contains_key(id));
}

}  // namespace
}  // namespace ks::core
