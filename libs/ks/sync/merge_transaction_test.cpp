/*
 * Runs the merge inside a core's write transaction, then reads the tables back in a later read
 * transaction, so the checks see what was committed. Records are first built in the in-memory
 * fixture and chosen ones copied into the core. The two do not follow each other afterwards: a
 * later fixture record reaches the core only when inserted or passed as pulled.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ks/core/transactions.h"
#include "ks/model/meta_builders.h"
#include "ks/service/files_test_support.h"
#include "ks/sync/merge.h"
#include "ks/tree/edits.h"

namespace ks::sync {
namespace {

namespace m = ks::model;
using base::Uuid;

// The core's own tables: the pulled state becomes last synced and the merged edits the local
// changes, in the caller's transaction; a refused merge leaves the caller nothing to commit.
TEST(SyncMergeTransaction, WritesBothTablesOrNothing) {
  service::testing::ServiceCore c;
  auto a = c.fx.add(c.root(), "a.md", m::file_type::Document{});
  auto b = c.fx.add(c.root(), "b.md", m::file_type::Document{});
  c.store({a, b});
  // This device renamed a; the server renamed b.
  c.fx.change(
      a,
      [&](m::Meta& meta) {
        m::meta_name(meta) =
            *m::encrypt_file_name("a2.md", c.fx.keys.at(a), c.fx.keys.at(c.root()));
      },
      &c.me(), true);
  // The local change is committed on its own, so the merge finds it as existing state.
  ASSERT_TRUE(core::in_write_transaction(c.ks(), [&](core::WriteTx& tx) -> Result<void> {
    (void)tx->table<core::kLocalMetadata>().insert(a, *c.fx.local.get(a));
    return {};
  }));
  // This works on a copy: the fixture's base keeps b.md, and the core learns of b2.md only from
  // `pulled`.
  m::Meta renamed = tree::meta_of(*c.fx.base.get(b));
  m::meta_name(renamed) = *m::encrypt_file_name("b2.md", c.fx.keys.at(b), c.fx.keys.at(c.root()));
  std::vector<m::SignedMeta> pulled{*m::sign_file_metadata_with_account(renamed, c.me().account)};

  auto merged = core::in_write_transaction(
      c.ks(), [&](core::WriteTx& tx) { return merge_in_transaction(c.ks(), pulled, tx); });
  ASSERT_TRUE(merged) << base::debug_string(merged.error());
  // Renames of two different files to a2.md and b2.md do not clash, so the first attempt stands.
  EXPECT_EQ(merged->attempts, 1u);
  auto tx = core::ro_transaction(c.ks());
  const auto& base = tx->table<core::kBaseMetadata>();
  const auto& local = tx->table<core::kLocalMetadata>();
  ASSERT_NE(base.get(b), nullptr);
  EXPECT_TRUE(*base.get(b) == pulled.front());
  ASSERT_NE(local.get(a), nullptr);
  // Only the server changed b, so it must gain no local record; a's rename is the one change left
  // to push.
  EXPECT_EQ(local.get(b), nullptr);
  EXPECT_EQ(local.get().size(), 1u);
}

TEST(SyncMergeTransaction, ARefusedMergeLeavesTheTablesAsTheyWere) {
  service::testing::ServiceCore c;
  auto a = c.fx.add(c.root(), "a.md", m::file_type::Document{});
  c.store({a});
  // A valid local change that the refused merge must neither lose nor alter in number.
  auto mine = c.fx.add(c.root(), "mine.md", m::file_type::Document{}, &c.me(), true);
  ASSERT_TRUE(core::in_write_transaction(c.ks(), [&](core::WriteTx& tx) -> Result<void> {
    (void)tx->table<core::kLocalMetadata>().insert(mine, *c.fx.local.get(mine));
    return {};
  }));
  // Two of the server's files share one name: nothing this device changed can resolve that.
  auto one = c.fx.add(c.root(), "x.md", m::file_type::Document{});
  auto two = c.fx.add(c.root(), "x.md", m::file_type::Document{});
  // Both were added after `store`, so the core has neither until this list brings them.
  std::vector<m::SignedMeta> pulled{*c.fx.base.get(one), *c.fx.base.get(two)};
  auto merged = core::in_write_transaction(
      c.ks(), [&](core::WriteTx& tx) { return merge_in_transaction(c.ks(), pulled, tx); });
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().kind().unexpected_text());
  auto tx = core::ro_transaction(c.ks());
  // Finding no record of a pulled file shows that the failed transaction kept none of the merge's
  // writes.
  EXPECT_EQ(tx->table<core::kBaseMetadata>().get(one), nullptr);
  ASSERT_NE(tx->table<core::kLocalMetadata>().get(mine), nullptr);
  EXPECT_EQ(tx->table<core::kLocalMetadata>().get().size(), 1u);
}

}  // namespace
}  // namespace ks::sync
