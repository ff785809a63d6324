/*
 * Checks the path from a raw setting to a complaint about a lock held too long: text is parsed
 * into a factor, the factor becomes a budget in microseconds, and an overrun becomes a report. The
 * last test covers the switch that decides whether a lock is timed, which depends on a
 * process-wide list of user names.
 */
#include "ks/diag/budget.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ks/model/user_lists.h"

namespace ks::diag {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Surrounding space, Unicode spaces included, and one leading plus are accepted. Text that is no
// whole number, or one too big for 64 bits, gives 48 just as an unset value does, while 0 is kept
// as a value of its own.
TEST(LockBudget, FactorFromTheEnvironmentValue) {
  const struct {
    std::optional<std::string> raw;
    std::uint64_t factor;
  } cases[] = {
      {std::nullopt, 48},
      {"0", 0},
      {" +12 ", 12},
      {"\u3000\t12\u00a0", 12},
      {"-5", 48},
      {"12ms", 48},
      {"+", 48},
      {"", 48},
      {"++1", 48},
      {"99999999999999999999", 48},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_noob_factor(c.raw), c.factor) << (c.raw ? *c.raw : "<unset>");
}

TEST(LockBudget, BudgetIsTheCappedFactorTimes8333Micros) {
  // Factor 0 means no budget at all, not a budget of zero length.
  EXPECT_EQ(lock_budget_for_factor(0), std::nullopt);
  EXPECT_EQ(lock_budget_for_factor(48)->count(), 399984u);
  EXPECT_EQ(lock_budget_for_factor(12)->count(), 99996u);
  // The plain product would overflow, so the result is the highest multiple of 8333 that fits,
  // 4487 below the 64-bit maximum.
  EXPECT_EQ(lock_budget_for_factor(18446744073709551615u)->count(), 18446744073709547128u);
}

TEST(LockBudget, ReportText) {
  // 400000 µs held against 399984 is 16 µs over, which two decimals of a millisecond round to
  // 0.02.
  const std::string report =
      lock_budget_report("read", milliseconds(400), *lock_budget_for_factor(48));
  const std::string rule(60, '=');
  EXPECT_TRUE(report.starts_with("\n" + rule +
                                 "\nLOCK BUDGET DESTROYED: read lock held 400.00ms / 399.98ms "
                                 "(0.02ms over)\n" +
                                 rule +
                                 "\n\nWhoever just let go of this lock should be ashamed "
                                 "of themselves.\n"))
      << report;
  EXPECT_TRUE(
      report.ends_with("be borrowed, not inherited, you magnificent barnacle.\n\n"
                       "Drop the guard. Take up meditation. The scheduler deserves better.\n" +
                       rule))
      << report;
  // Rule, headline, rule, empty, nine lines, empty, closing line, rule.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 16);

  EXPECT_NE(lock_budget_report("write", microseconds(512370), *lock_budget_for_factor(48))
                .find("LOCK BUDGET DESTROYED: write lock held 512.37ms / 399.98ms (112.39ms over)"),
            std::string::npos);
}

TEST(LockBudget, OnlyListedUsersWithTheFlagAreMeasured) {
  const model::Account listed{"budget-dev", "http://x", model::SecretKey::generate()};
  const model::Account other{"someone", "http://x", model::SecretKey::generate()};
  model::set_lock_report_users({"budget-dev"});
  core::Keychain none = core::Keychain::from_account(nullptr);
  core::Keychain dev = core::Keychain::from_account(&listed);
  core::Keychain user = core::Keychain::from_account(&other);
  EXPECT_FALSE(core::lock_budget_start(true, none));
  EXPECT_FALSE(core::lock_budget_start(true, user));
  EXPECT_FALSE(core::lock_budget_start(false, dev));
  EXPECT_TRUE(core::lock_budget_start(true, dev));
  // The list outlives this test, so emptying it also keeps the name from leaking into later ones.
  model::set_lock_report_users({});
  EXPECT_FALSE(core::lock_budget_start(true, dev));  // the list is empty unless a setting fills it
}

}  // namespace
}  // namespace ks::diag
