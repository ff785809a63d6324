#pragma once
// The lock-hold budget: for developers who opt in twice (the configuration's `lock_budget` and a
// username on the lock-report list of ks/model/user_lists.h; see lock_budget_start in
// ks/core/transactions.h, empty unless a setting fills it),
// every transaction guard's hold of the database lock is measured and a hold over the budget is
// reported loudly. Everyone else pays one flag test per transaction.
//
// The budget is KS_NOOB_FACTOR units of 8,333 µs (factor 48 by default: 399.984 ms), computed
// once per process; a factor of 0 switches the check off.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ks::diag {

inline constexpr std::string_view kLockBudgetTarget = "vo_ra::service::lock_shame";

// Unsigned: the largest factor's budget does not fit a signed count of microseconds.
using BudgetMicros = std::chrono::duration<std::uint64_t, std::micro>;

inline constexpr std::uint64_t kDefaultNoobFactor = 48;
inline constexpr std::uint64_t kMicrosPerFactor = 8333;
// The largest factor whose product with kMicrosPerFactor fits 64 bits.
inline constexpr std::uint64_t kMaxNoobFactor = 2213697836758616;

// The factor a value of KS_NOOB_FACTOR gives: Unicode white space trimmed at both ends, then an
// optional "+" and decimal digits fitting 64 bits; anything else (unset included) is the default.
std::uint64_t parse_noob_factor(const std::optional<std::string>& raw);
// Nothing for factor 0; otherwise the capped factor times 8,333 µs.
std::optional<BudgetMicros> lock_budget_for_factor(std::uint64_t factor);
// From the process environment, every call anew.
std::optional<BudgetMicros> lock_budget_from_env();
// lock_budget_from_env() computed on first use and kept for the life of the process.
std::optional<BudgetMicros> lock_budget();

using HoldClock = std::chrono::steady_clock;

// When a guard is dropped, before the lock is released; `kind` is "read" or "write". Reports a
// hold over the budget (see lock_budget_exceeded), never while the thread is unwinding.
void check_lock_budget(std::string_view kind, std::optional<HoldClock::time_point> hold_start);

// The report: a line end, then the rule of 60 "=", the headline
// "LOCK BUDGET DESTROYED: {kind} lock held {held}ms / {budget}ms ({over}ms over)" (two decimals
// each), the rule, an empty line, a nine-line paragraph, an empty line, the closing line and the
// rule, without a final line end.
std::string lock_budget_report(std::string_view kind, HoldClock::duration held,
                               BudgetMicros budget);

// Delivers the report as an ERROR event (target kLockBudgetTarget): a developer's diagnostic must
// not end the work that the hold was for.
void lock_budget_exceeded(std::string_view kind, HoldClock::duration held, BudgetMicros budget);

}  // namespace ks::diag
