#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/debug.h"
#include "ks/core/core_db.h"
#include "ks/core/transactions.h"
#include "ks/service/files_test_support.h"
#include "tallydb/tables_cache.h"

namespace ks::sync {
namespace {

namespace fs = std::filesystem;
namespace m = ks::model;

// A sync commits in many pieces under a hold of the tables' cache: those commits leave the cache
// as it stands however far the log grows, and the first commit after the hold writes it, so the
// next open replays no more of the log than it would have.
TEST(SyncRun, CommitsUnderTheCacheHoldLeaveTheCacheToTheFirstCommitAfter) {
  service::testing::ServiceCore core;
  const fs::path cache = fs::path(core.dir.str()) / core::kCoreDbDirName / tallydb::kTablesCacheName;
  const auto written = [&]() -> std::optional<fs::file_time_type> {
    std::error_code ec;
    auto t = fs::last_write_time(cache, ec);
    if (ec) return std::nullopt;
    return t;
  };
  // Enough records that each batch alone grows the log past what calls for a new cache.
  const auto commit_batch = [&](int batch) {
    auto r = core::in_write_transaction(core.ks(), [&](core::WriteTx& tx) -> Result<void> {
      for (int i = 0; i < 600; ++i) {
        const auto id = core.fx.add(core.root(),
                                    "n" + std::to_string(batch) + "-" + std::to_string(i) + ".md",
                                    m::file_type::Document{});
        (void)tx->table<core::kBaseMetadata>().insert(id, *core.fx.base.get(id));
      }
      return {};
    });
    ASSERT_TRUE(r) << base::debug_string(r.error());
  };
  commit_batch(0);
  const auto before = written();
  ASSERT_TRUE(before) << "a commit past the threshold writes the cache";
  {
    core::TablesCacheHold hold;
    for (int b = 1; b <= 3; ++b) commit_batch(b);
    EXPECT_EQ(written(), before);
  }
  ASSERT_TRUE(core::in_write_transaction(core.ks(), [](core::WriteTx&) -> Result<void> { return {}; }));
  EXPECT_NE(written(), before);
  EXPECT_FALSE(core::tables_cache_held());
}

}  // namespace
}  // namespace ks::sync
