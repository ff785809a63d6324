// The account commands that ask the server about the account: status, subscribe, billing and
// unsubscribe. Links from the server are printed, never opened.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "cli/account_status.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/input.h"
#include "cli/output.h"
#include "ks/service/billing.h"
#include "base/debug.h"
#include "ks/status/status.h"
#include "ks/status/usage.h"
#include "ks/status/views.h"

namespace kestrelle {
namespace {

// Shared start of the account commands here: each goes on only with an open core that passed the
// account check. The error of either step is handed back unchanged, so the caller just returns it.
std::expected<ks::core::Ks, CliError> open_signed_in(Runtime& rt) {
  auto core = open_cli_core(rt);
  if (!core) return core;
  if (auto gate = require_account(*core); !gate) return std::unexpected(gate.error());
  return core;
}

// The widest year the date line writes; beyond it the time stamp is shown as it came.
constexpr std::int64_t kLastCalendarYear = 262143;

}  // namespace

std::string period_end_text(std::uint64_t period_end) {
  static constexpr std::array<const char*, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  const std::uint64_t ms =
      period_end > 999'999'999'999ull ? period_end : period_end * 1000;  // seconds fit: < 10^12
  // Dividing while still unsigned keeps the cast in range: even UINT64_MAX becomes about 2.1 *
  // 10^11 days. The time of day is dropped by the same division.
  const std::int64_t days = static_cast<std::int64_t>(ms / 1000 / 86400);
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // Years are counted from March 1, which puts the leap day last, and in eras of 400 years, which
  // are 146097 days each. For 1'700'000'000 seconds, days is 19675 and z is 739143, giving era 5,
  // doe 8658, yoe 23 and doy 258. Then mp is 8, which is November, and d is 258 - 245 + 1 = 14.
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year: day 0 gives yoe 369 in era 4, and 1969 + 1 is 1970.
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  // The caller's number is returned, not ms, so a value given in seconds is not shown multiplied
  // by 1000.
  if (y > kLastCalendarYear) return std::to_string(period_end);
  return fmt::format("{} {:02}, {}", kMonths[static_cast<std::size_t>(m - 1)], d, y);
}

std::uint64_t utilisation_percent(const ks::model::UsageMetrics& usage) {
  if (!usage.data_cap || usage.data_cap->exact == 0) return 0;
  // Multiplying before dividing keeps the fraction until the end: 899 of 1000 is 89900 / 1000 =
  // 89, where 899 / 1000 first would give 0. The check above also keeps a cap of 0 from being a
  // divisor.
  return usage.local.exact * 100 / usage.data_cap->exact;
}

// Prints each figure as soon as it is known, so a later failure ends the command with an error but
// leaves the earlier lines on the screen.
CommandResult cmd_account_status(Runtime& rt) {
  auto core = open_signed_in(rt);
  if (!core) return std::unexpected(core.error());
  auto account = core->keychain.cached_account();
  if (!account) return std::unexpected(cli_error_from_ks_err(account.error()));
  print_stdout(fmt::format("username: {}\n", (*account)->username));
  auto synced = ks::status::last_synced_human(*core);
  if (!synced) return std::unexpected(cli_error_from_ks_err(synced.error()));
  print_stdout(fmt::format("files last synced: {}\n", *synced));
  const std::size_t changed = ks::status::local_change_ids(*core).size();
  if (changed == 0) {
    print_stdout("unsynced changes: none\n");
  } else if (changed == 1) {
    print_stdout("unsynced changes: 1 file\n");
  } else {
    print_stdout(fmt::format("unsynced changes: {} files\n", changed));
  }
  auto usage = ks::status::refresh_usage(*core);
  if (!usage) return std::unexpected(cli_error_from_ks_err(usage.error()));
  const std::uint64_t percent = utilisation_percent(*usage);

  // Read again after the usage refresh, so the account type is judged by what the keychain holds
  // now rather than by the result taken at the start.
  account = core->keychain.cached_account();
  if (!account) return std::unexpected(cli_error_from_ks_err(account.error()));
  if ((*account)->username.find('+') != std::string::npos) {
    print_stdout("type: sub-account\n");
  } else {
    auto info = ks::service::get_subscription_info(*core);
    if (!info) return std::unexpected(cli_error_from_ks_err(info.error()));
    // Two levels: the outer result says whether the request worked, the inner one whether there is
    // a subscription. An empty inner value is the trial tier, not an error.
    if (!*info) {
      print_stdout("type: trial tier\n");
    } else {
      namespace pp = ks::api::payment_platform;
      const auto& platform = (*info)->payment_platform;
      const std::string date = period_end_text((*info)->period_end);
      if (const auto* stripe = std::get_if<pp::Stripe>(&platform)) {
        // Without card digits the line stops at the name, rather than ending in a bare asterisk.
        print_stdout(stripe->card_last_4_digits.empty()
                         ? std::string("type: Stripe\n")
                         : fmt::format("type: Stripe, *{}\n", stripe->card_last_4_digits));
        print_stdout(fmt::format("paid through: {}\n", date));
      } else if (const auto* google = std::get_if<pp::GooglePlay>(&platform)) {
        print_stdout("type: Google Play\n");
        print_stdout(fmt::format("state: {}\n", base::debug_string(google->account_state)));
        print_stdout(fmt::format("renews on: {}\n", date));
      } else if (const auto* apple = std::get_if<pp::AppStore>(&platform)) {
        print_stdout("type: App Store\n");
        print_stdout(fmt::format("state: {}\n", base::debug_string(apple->account_state)));
        print_stdout(fmt::format("renews on: {}\n", date));
      }
    }
  }

  if (usage->data_cap) {
    print_stdout(fmt::format("usage: {} / {} ({}% utilized)\n", usage->local.readable,
                             usage->data_cap->readable, percent));
  } else {
    print_stdout(fmt::format("usage: {}\n", usage->local.readable));
  }
  std::string parts;
  if (usage->added.exact != 0) parts = "+" + usage->added.readable;
  // The separator depends on whether something was added: both give "+A / -F", freed space alone
  // gives "-F", and with neither the text stays empty and the line is left out.
  if (usage->freed.exact != 0) parts += (parts.empty() ? "-" : " / -") + usage->freed.readable;
  if (!parts.empty())
    print_stdout(fmt::format("unsynced usage: {} (synced: {})\n", parts, usage->synced.readable));
  // Compares exact sizes because the percentage is rounded down: 1001 of 1000 is 100 per cent, the
  // same as a full cap. Usage equal to the cap therefore gets the milder warning below, and
  // without a cap percent is 0, so neither appears.
  if (usage->data_cap && usage->local.exact > usage->data_cap->exact) {
    print_stdout("warning: over the data cap, sync will fail until space is freed\n");
  } else if (percent >= 90) {
    print_stdout("warning: storage is nearly full\n");
  }
  return {};
}

// Succeeds once the link is printed; it does not wait for the checkout to be finished in the
// browser.
CommandResult cmd_account_subscribe(Runtime& rt) {
  auto core = open_signed_in(rt);
  if (!core) return std::unexpected(core.error());
  auto url = ks::service::stripe_checkout_url(*core);
  if (!url) return std::unexpected(cli_error_from_ks_err(url.error()));
  print_stdout(fmt::format("finish subscribing in your browser:\n{}\n", *url));
  return {};
}

CommandResult cmd_account_billing(Runtime& rt) {
  auto core = open_signed_in(rt);
  if (!core) return std::unexpected(core.error());
  auto url = ks::service::stripe_billing_portal_url(*core);
  if (!url) return std::unexpected(cli_error_from_ks_err(url.error()));
  print_stdout(fmt::format("manage your billing in your browser:\n{}\n", *url));
  return {};
}

CommandResult cmd_account_unsubscribe(Runtime& rt) {
  auto core = open_signed_in(rt);
  if (!core) return std::unexpected(core.error());
  auto answer = read_stdin_line("are you sure you would like to cancel your subscription? [y/n]: ");
  if (!answer) return std::unexpected(answer.error());
  // Any answer but a single y or Y, such as an empty line or "yes", leaves the subscription alone,
  // and the command still ends as a success.
  if (*answer != "y" && *answer != "Y") return {};
  print_stdout("cancelling subscription... \n");
  if (auto r = ks::service::cancel_subscription(*core); !r)
    return std::unexpected(cli_error_from_ks_err(r.error()));
  print_stdout("canceled; premium lasts until the end of the period you paid for\n");
  return {};
}

}  // namespace kestrelle
