#pragma once
// Test support for the file and path services: a real core over a data directory in a temporary
// folder, signed in as a fixture user whose root is stored as last synced. Files of other users
// (shares) are built with the tree fixture and copied into the database with `store`.
//
//   ServiceCore c;                                  // "alice", attachments listed
//   auto bob = &c.fx.user("bob");
//   auto plan = c.fx.add(bob->root, "plan.md", model::file_type::Document{});
//   c.fx.share(plan, *bob, c.me(), model::UserAccessMode::Write);
//   c.store({plan});                                 // only what alice's database would hold
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ks/core/events.h"
#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/core/test_support.h"
#include "ks/core/transactions.h"
#include "ks/tree/tree_test_fixture.h"

namespace ks::service::testing {

struct ServiceCore {
  test::TempDir dir;
  tree::testing::TreeFixture fx;
  std::optional<core::BlockingKs> blocking;

  explicit ServiceCore(bool list_attachments = true, bool with_root = true) {
    core::Config c;
    c.writeable_path = dir.str();
    c.list_attachments = list_attachments;
    auto b = start::init_blocking(c);
    if (!b) ADD_FAILURE() << base::debug_string(b.error());
    blocking.emplace(std::move(*b));
    auto& alice = fx.user("alice");
    auto stored = core::in_write_transaction(ks(), [&](core::WriteTx& tx) -> Result<void> {
      (void)tx->table<core::kAccount>().set(alice.account);
      if (with_root) {
        (void)tx->table<core::kRoot>().set(alice.root);
        (void)tx->table<core::kBaseMetadata>().insert(alice.root, *fx.base.get(alice.root));
      }
      return {};
    });
    EXPECT_TRUE(stored);
    EXPECT_TRUE(ks().keychain.cache_account(alice.account));
  }

  const core::Ks& ks() const { return blocking->core; }
  tree::testing::FixtureUser& me() { return fx.user("alice"); }
  base::Uuid root() { return me().root; }

  // Copies these fixture files into the last-synced table, as a sync would have left them.
  void store(const std::vector<base::Uuid>& ids) {
    auto r = core::in_write_transaction(ks(), [&](core::WriteTx& tx) -> Result<void> {
      for (const auto& id : ids) (void)tx->table<core::kBaseMetadata>().insert(id, *fx.meta(id));
      return {};
    });
    EXPECT_TRUE(r);
  }

  // The local-changes table as it stands, sorted, for before/after comparisons.
  std::vector<base::Uuid> local_ids() const {
    auto ids = list_file_ids_of_table_raw();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<model::SignedMeta> local_values() const {
    std::vector<model::SignedMeta> out;
    auto tx = core::ro_transaction(ks());
    for (const auto& id : local_ids()) out.push_back(*tx->table<core::kLocalMetadata>().get(id));
    return out;
  }
  std::size_t file_count() const {
    auto tx = core::ro_transaction(ks());
    return tx->table<core::kLocalMetadata>().keys().size() +
           tx->table<core::kBaseMetadata>().keys().size();
  }

 private:
  std::vector<base::Uuid> list_file_ids_of_table_raw() const {
    auto tx = core::ro_transaction(ks());
    return tx->table<core::kLocalMetadata>().keys();
  }
};

// Every event already sent to `rx`.
inline std::vector<core::CoreEvent> drain(core::EventReceiver& rx) {
  std::vector<core::CoreEvent> out;
  // The status subscriber's StatusUpdated follows its own timing; what these tests check is
  // what the services sent.
  while (auto e = rx.try_recv())
    if (!std::holds_alternative<core::core_event::StatusUpdated>(*e)) out.push_back(std::move(*e));
  return out;
}

inline std::vector<core::CoreEvent> one_user_change() {
  return {core::core_event::MetadataChanged{core::actor::User{}}};
}

}  // namespace ks::service::testing
