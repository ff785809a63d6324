/*
 * Tests the two byte-count formatters and the status value that carries their text. The tables pin
 * the unit limits, the cut to two decimals and the amounts on which the formatters differ. The
 * status tests compare whole debug strings, so renaming, reordering or adding a field breaks them.
 */
#include <gtest/gtest.h>

#include "ks/model/status.h"
#include "ks/model/usage.h"

namespace ks::model {
namespace {

// Digits past the hundredths are dropped, so 1999 reads 1.99 KB and not 2 KB. Trailing zeros go
// too: 1500 is first 1.50, then 1.5. TB is the largest unit, which is why 5500 TB keeps growing in
// front of it.
TEST(BytesToHuman, CutNotRounded) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {999, "999 B"},
      {1000, "1 KB"},
      {1500, "1.5 KB"},
      {1999, "1.99 KB"},
      {999'999, "999.99 KB"},
      {1'000'000, "1 MB"},
      {1'010'000, "1.01 MB"},
      {1'234'567'890, "1.23 GB"},
      {999'999'999'999, "999.99 GB"},
      {1'000'000'000'000, "1 TB"},
      {5'500'000'000'000'000, "5500 TB"},
      {UINT64_MAX, "18446744.07 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_to_human(c.bytes), c.text) << c.bytes;
}

// The account's figures are cut in doubles, so some amounts lose a hundredth on the way; the
// list's sizes are cut exactly. Both agree wherever the doubles are exact.
TEST(BytesToHuman, UsageFormCutsInDoublesListFormInDecimal) {
  // For 1150 the double form takes 1.15 - 1, slightly under 0.15, times 100, and cuts 14.99... to
  // 14, giving 1.14 KB. The exact form divides 1150 by 10, gets 115 hundredths and prints 1.15 KB.
  const struct {
    std::uint64_t bytes;
    const char* usage;
    const char* list;
  } cases[] = {
      {0, "0 B", "0 B"},
      {999, "999 B", "999 B"},
      {1000, "1 KB", "1 KB"},
      {1001, "1 KB", "1 KB"},
      {1005, "1 KB", "1 KB"},
      {1010, "1.01 KB", "1.01 KB"},
      {1100, "1.1 KB", "1.1 KB"},
      {1140, "1.13 KB", "1.14 KB"},
      {1150, "1.14 KB", "1.15 KB"},
      {1200, "1.19 KB", "1.2 KB"},
      {1230, "1.23 KB", "1.23 KB"},
      {1999, "1.99 KB", "1.99 KB"},
      {2000, "2 KB", "2 KB"},
      {12345, "12.34 KB", "12.34 KB"},
      {999999, "999.99 KB", "999.99 KB"},
      {1000000, "1 MB", "1 MB"},
      {123456789, "123.45 MB", "123.45 MB"},
      {999999999, "999.99 MB", "999.99 MB"},
      {1'000'000'000'000, "1 TB", "1 TB"},
      {1ull << 40, "1.09 TB", "1.09 TB"},
      {1'000'000'000'000'000, "1000 TB", "1000 TB"},
      {UINT64_MAX, "18446744.07 TB", "18446744.07 TB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytes_to_human(c.bytes), c.usage) << c.bytes;
    EXPECT_EQ(bytes_to_human_exact(c.bytes), c.list) << c.bytes;
  }
}

// The readable text has to be "0 B" and not empty, which is what initial_status gets from
// usage_item(0).
TEST(Status, InitialValueAndItsForm) {
  Status s = initial_status();
  EXPECT_EQ(base::debug_string(s),
            "Status { offline: false, syncing: false, out_of_space: false, pending_shares: false, "
            "update_required: false, pushing_files: [], dirty_locally: [], pulling_files: [], "
            "usage: UsageMetrics { synced: UsageItemMetric { exact: 0, readable: \"0 B\" }, "
            "local: UsageItemMetric { exact: 0, readable: \"0 B\" }, added: UsageItemMetric { "
            "exact: 0, readable: \"0 B\" }, freed: UsageItemMetric { exact: 0, readable: \"0 B\" "
            "}, data_cap: None }, sync_status: None, unexpected_sync_problem: None }");
}

TEST(Status, CopiesAreIndependentAndCapsPrint) {
  Status s = initial_status();
  Status copy = s;
  copy.pushing_files.push_back(base::Uuid::new_v4());
  copy.usage.synced = usage_item(1500);
  copy.sync_status = "x";
  // The copy's list, usage text and optional were all changed above; the source must show none of
  // it.
  EXPECT_TRUE(s.pushing_files.empty());
  EXPECT_EQ(s.usage.synced.readable, "0 B");
  EXPECT_FALSE(s.sync_status);
  UsageMetrics m = s.usage;
  m.data_cap = usage_item(1'000'000);
  EXPECT_TRUE(base::debug_string(m).ends_with(
      "data_cap: Some(UsageItemMetric { exact: 1000000, readable: \"1 MB\" }) }"));
  // The pretty form puts each field on its own line, indented by four spaces and ended by a comma,
  // the last one included.
  EXPECT_EQ(base::debug_pretty(usage_item(5)),
            "UsageItemMetric {\n    exact: 5,\n    readable: \"5 B\",\n}");
}

}  // namespace
}  // namespace ks::model
