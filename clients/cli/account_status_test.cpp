/*
 * Pins the two figures of the account status that are worked out: the calendar date of a period
 * end and the whole percentage of storage used, with the values on both sides of each boundary.
 */
#include "cli/account_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestrelle {
namespace {

TEST(AccountStatus, PeriodEndsInSecondsOrMilliseconds) {
  EXPECT_EQ(period_end_text(1'700'000'000), "November 14, 2023");
  EXPECT_EQ(period_end_text(1'700'000'000'000), "November 14, 2023");
  EXPECT_EQ(period_end_text(1'000'000'000'000), "September 09, 2001");
  EXPECT_EQ(period_end_text(999'999'999'999), "September 27, 33658") << "read as seconds";
  EXPECT_EQ(period_end_text(0), "January 01, 1970");
  // The year lies far beyond 262143, so the input comes back as its own digits.
  EXPECT_EQ(period_end_text(UINT64_MAX), std::to_string(UINT64_MAX));
}

TEST(AccountStatus, UtilisationInWholePerCent) {
  auto usage = [](std::uint64_t local, std::optional<std::uint64_t> cap) {
    ks::model::UsageMetrics u;
    u.local = ks::model::usage_item(local);
    if (cap) u.data_cap = ks::model::usage_item(*cap);
    return u;
  };
  EXPECT_EQ(utilisation_percent(usage(500, std::nullopt)), 0u);
  EXPECT_EQ(utilisation_percent(usage(500, 0)), 0u);
  EXPECT_EQ(utilisation_percent(usage(899, 1000)), 89u);
  EXPECT_EQ(utilisation_percent(usage(900, 1000)), 90u);
  // 100100 / 1000 drops the remainder, so slightly over the cap still reads 100.
  EXPECT_EQ(utilisation_percent(usage(1001, 1000)), 100u);
}

}  // namespace
}  // namespace kestrelle
