/*
 * Turns an environment setting into a time limit for holding a lock, and logs an error when a hold
 * exceeds it. The setting is parsed into a factor, the factor is scaled to microseconds, and the
 * result is cached in a function-local static, so a later change to the environment has no effect
 * on the check. When a hold ends, the check compares the elapsed time with that limit and passes
 * an overrun on to be formatted and logged.
 */
#include "ks/diag/budget.h"

#include <cstdlib>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.h"
#include "ks/diag/logging.h"

namespace ks::diag {

namespace {

double millis(std::uint64_t secs, std::uint64_t nanos) {
  return (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

}  // namespace

std::uint64_t parse_noob_factor(const std::optional<std::string>& raw) {
  if (!raw) return kDefaultNoobFactor;
  std::string_view s = base::trim_white_space(*raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultNoobFactor;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultNoobFactor;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161, a next
    // digit of 5 just fits, while 6 gives the default.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kDefaultNoobFactor;
    v = v * 10 + d;
  }
  return v;
}

std::optional<BudgetMicros> lock_budget_for_factor(std::uint64_t factor) {
  if (factor == 0) return std::nullopt;
  // The cap comes before the multiplication; a larger factor would wrap round to a wrong, possibly
  // tiny, budget.
  return BudgetMicros(std::min(factor, kMaxNoobFactor) * kMicrosPerFactor);
}

std::optional<BudgetMicros> lock_budget_from_env() {
  std::optional<std::string> raw;
  // An unset variable leaves raw empty and so gives the default; only a value that parses to zero,
  // such as "0" or "+0", turns the check off.
  if (const char* v = std::getenv("KS_NOOB_FACTOR")) raw = std::string(v);
  return lock_budget_for_factor(parse_noob_factor(raw));
}

std::optional<BudgetMicros> lock_budget() {
  // Initialised once, safely against concurrent first uses.
  static const std::optional<BudgetMicros> budget = lock_budget_from_env();
  return budget;
}

void check_lock_budget(std::string_view kind, std::optional<HoldClock::time_point> hold_start) {
  if (!hold_start) return;
  auto budget = lock_budget();
  if (!budget) return;
  const auto held = HoldClock::now() - *hold_start;
  using Nanos = std::chrono::duration<std::uint64_t, std::nano>;
  constexpr std::uint64_t kMaxMicros = std::numeric_limits<std::uint64_t>::max() / 1000;
  // The comparison below converts the budget to nanoseconds, and that multiplication by 1000 would
  // wrap above this bound.
  if (budget->count() > kMaxMicros) return;  // longer than any clock can measure
  // Zero and negative holds leave first, because a negative count cast to unsigned would look
  // enormous. A hold exactly equal to the budget is not reported.
  if (held.count() <= 0 ||
      Nanos(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(held).count())) <=
          std::chrono::duration_cast<Nanos>(*budget)) {
    return;
  }
  if (std::uncaught_exceptions() > 0) return;  // one failure must not cause a second
  lock_budget_exceeded(kind, held, *budget);
}

std::string lock_budget_report(std::string_view kind, HoldClock::duration held,
                               BudgetMicros budget) {
  // Expects a hold that is not negative, which check_lock_budget ensures.
  const auto held_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(held).count());
  const double held_ms = millis(held_ns / 1'000'000'000, held_ns % 1'000'000'000);
  const std::uint64_t b = budget.count();
  const double budget_ms = millis(b / 1'000'000, (b % 1'000'000) * 1000);
  const std::string rule(60, '=');
  return fmt::format(
      "\n{rule}\n"
      "LOCK BUDGET DESTROYED: {kind} lock held {held:.2f}ms / {budget:.2f}ms ({over:.2f}ms over)\n"
      "{rule}\n"
      "\n"
      "Whoever just let go of this lock should be ashamed of themselves.\n"
      "Every other task in this process stood in line while you held it,\n"
      "tapping its foot, watching the clock, wondering what could possibly\n"
      "take this long. Was it a network call? A sort of the whole tree?\n"
      "A leisurely stroll through every document on disk? Whatever it was,\n"
      "it did not need the database lock the whole time. Take what you need,\n"
      "copy it out, let go, and do the slow part on your own time. Locks are\n"
      "shared furniture, not family heirlooms: they are meant to\n"
      "be borrowed, not inherited, you magnificent barnacle.\n"
      "\n"
      "Drop the guard. Take up meditation. The scheduler deserves better.\n"
      "{rule}",
      fmt::arg("rule", rule), fmt::arg("kind", kind), fmt::arg("held", held_ms),
      fmt::arg("budget", budget_ms), fmt::arg("over", held_ms - budget_ms));
}

void lock_budget_exceeded(std::string_view kind, HoldClock::duration held, BudgetMicros budget) {
  KS_LOG(Level::Error, kLockBudgetTarget, lock_budget_report(kind, held, budget));
}

}  // namespace ks::diag
