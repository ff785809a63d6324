#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/debug.h"
#include "ks/core/transactions.h"
#include "ks/model/meta_builders.h"
#include "ks/service/files_test_support.h"
#include "ks/sync/push.h"
#include "ks/tree/edits.h"

namespace ks::sync {
namespace {

namespace m = ks::model;
using base::Uuid;

// What the server accepted is recorded in transactions of a few files each, and the tables end
// as one transaction leaves them: every pushed value last synced, a local change kept only where
// the file moved on after the push, and nothing else touched.
TEST(SyncPushRecord, BatchesLeaveTheTablesOneTransactionLeaves) {
  struct Case {
    std::size_t batch;
  };
  for (const Case c : {Case{kRecordBatch}, Case{1}, Case{2}, Case{3}, Case{7}}) {
    SCOPED_TRACE(c.batch);
    service::testing::ServiceCore core;
    std::vector<Uuid> synced, fresh;
    for (int i = 0; i < 3; ++i)
      synced.push_back(core.fx.add(core.root(), "old" + std::to_string(i) + ".md",
                                   m::file_type::Document{}));
    core.store(synced);
    for (int i = 0; i < 4; ++i)
      fresh.push_back(core.fx.add(core.root(), "new" + std::to_string(i) + ".md",
                                  m::file_type::Document{}, &core.me(), true));
    const auto rename = [&](const Uuid& id, const std::string& name) {
      core.fx.change(
          id,
          [&](m::Meta& meta) {
            m::meta_name(meta) =
                *m::encrypt_file_name(name, core.fx.keys.at(id), core.fx.keys.at(core.root()));
          },
          &core.me(), true);
    };
    for (std::size_t i = 0; i < synced.size(); ++i)
      rename(synced[i], "renamed" + std::to_string(i) + ".md");
    // What was pushed: every local change as it stood then.
    std::vector<m::SignedMeta> pushed;
    for (const auto& id : fresh) pushed.push_back(*core.fx.local.get(id));
    for (const auto& id : synced) pushed.push_back(*core.fx.local.get(id));
    // Since the push, one new file and one renamed file moved on here, and one file not pushed
    // was changed: their local changes stay.
    rename(fresh[1], "moved on.md");
    rename(synced[2], "moved on again.md");
    auto unpushed = core.fx.add(core.root(), "later.md", m::file_type::Document{}, &core.me(), true);
    ASSERT_TRUE(core::in_write_transaction(core.ks(), [&](core::WriteTx& tx) -> Result<void> {
      for (const auto& [id, v] : core.fx.local.get())
        (void)tx->table<core::kLocalMetadata>().insert(id, v);
      return {};
    }));

    auto r = record_pushed(core.ks(), pushed, c.batch);
    ASSERT_TRUE(r) << base::debug_string(r.error());

    auto tx = core::ro_transaction(core.ks());
    const auto& base = tx->table<core::kBaseMetadata>();
    const auto& local = tx->table<core::kLocalMetadata>();
    for (const auto& p : pushed) {
      const Uuid id = tree::signed_id(p);
      ASSERT_NE(base.get(id), nullptr);
      EXPECT_TRUE(*base.get(id) == p);
    }
    std::vector<Uuid> kept = local.keys();
    std::sort(kept.begin(), kept.end());
    std::vector<Uuid> want{fresh[1], synced[2], unpushed};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want);
    EXPECT_TRUE(*local.get(fresh[1]) == *core.fx.local.get(fresh[1]));
    EXPECT_TRUE(*local.get(synced[2]) == *core.fx.local.get(synced[2]));
    EXPECT_EQ(base.get(unpushed), nullptr);
    EXPECT_EQ(base.get().size(), 1 + synced.size() + fresh.size());
  }
}

}  // namespace
}  // namespace ks::sync
