// Subscriptions, usage and debug uploads. Checkout completes at once (no payment is taken on a
// test server); the links it answers point back at this server's own pages.
#include "file_view.h"
#include "handlers.h"
#include "reply_helpers.h"

namespace server {

using namespace ks::api;

namespace {

// Thirty days, or 2,592,000 seconds. Subscriptions store their end in seconds while Caller carries
// milliseconds, so the clock has to be divided by 1000 before this is added.
constexpr std::uint64_t kPeriodSeconds = 30ull * 24 * 60 * 60;

std::string page(const Caller& caller, std::string_view what, const std::string& username) {
  return caller.base_url + "/billing/" + std::string(what) + "?user=" + username;
}

}  // namespace

// Usage is computed from the stored metadata, while the cap follows from the account and the
// current time, so the cap can change between two calls without any write.
template <>
RouteReply<GetUsageRoute> handle<GetUsageRoute>(ServerDb& db, const Caller& caller,
                                                const EmptyRequest&) {
  const AccountRecord* account = find_account(db, caller.key);
  if (!account) return endpoint<GetUsageRoute>(UserNotFoundError::UserNotFound);
  FileView view(db.table<kMetadata>());
  return GetUsageResponse{owned_usage(view, caller.key),
                          data_cap(db, *account, *caller.options, caller.now_ms)};
}

template <>
RouteReply<StripeCheckoutRoute> handle<StripeCheckoutRoute>(ServerDb& db, const Caller& caller,
                                                            const EmptyRequest&) {
  using E = StripeCheckoutError;
  const AccountRecord* found = find_account(db, caller.key);
  if (!found) return endpoint<StripeCheckoutRoute>(E::UserNotFound);
  // An account with a parent is billed to that parent, so it can't hold a subscription of its own.
  if (found->parent) return endpoint<StripeCheckoutRoute>(E::NotPermissioned);
  // The lookup gives a const record, so changes are made on a copy that is inserted again under
  // the same key.
  AccountRecord account = *found;
  if (subscription_active(account, caller.now_ms)) {
    if (!account.subscription->canceled) return endpoint<StripeCheckoutRoute>(E::AlreadyPremium);
    // Subscribing again within a cancelled but paid-for period resumes the renewal; the period
    // already paid for is not charged twice.
    account.subscription->canceled = false;
  } else {
    // The clock is raised to at least 0 before the cast, because a negative value would wrap to a
    // huge unsigned time. For example, 1,700,000,000,000 ms becomes 1,700,000,000 s, and the
    // period ends at 1,702,592,000.
    const std::uint64_t now_s =
        static_cast<std::uint64_t>(std::max<std::int64_t>(caller.now_ms, 0)) / 1000;
    account.subscription = Subscription{"4242", now_s + kPeriodSeconds, false};
  }
  // The link needs the username, so it is built before the account is moved into the table.
  std::string url = page(caller, "checkout", account.username);
  (void)db.table<kAccounts>().insert(caller.key, std::move(account));
  return StripeCheckoutResponse{std::move(url)};
}

template <>
RouteReply<StripeBillingPortalRoute> handle<StripeBillingPortalRoute>(ServerDb& db,
                                                                      const Caller& caller,
                                                                      const EmptyRequest&) {
  using E = StripeBillingPortalError;
  const AccountRecord* account = find_account(db, caller.key);
  if (!account) return endpoint<StripeBillingPortalRoute>(E::UserNotFound);
  if (account->parent) return endpoint<StripeBillingPortalRoute>(E::NotPermissioned);
  // Having a subscription record is enough; it need not be active. An account whose paid period
  // has ended can still open the portal.
  if (!account->subscription) return endpoint<StripeBillingPortalRoute>(E::NotStripeCustomer);
  return StripeBillingPortalResponse{page(caller, "portal", account->username)};
}

template <>
RouteReply<CancelSubscriptionRoute> handle<CancelSubscriptionRoute>(ServerDb& db,
                                                                    const Caller& caller,
                                                                    const EmptyRequest&) {
  using E = CancelSubscriptionError;
  const AccountRecord* found = find_account(db, caller.key);
  if (!found) return endpoint<CancelSubscriptionRoute>(E::UserNotFound);
  if (found->parent) return endpoint<CancelSubscriptionRoute>(E::NotPermissioned);
  // This comes before the canceled check, so a canceled subscription whose period is over reports
  // NotPremium, and AlreadyCanceled is left for one still running.
  if (!found->subscription || !subscription_active(*found, caller.now_ms))
    return endpoint<CancelSubscriptionRoute>(E::NotPremium);
  if (found->subscription->canceled) return endpoint<CancelSubscriptionRoute>(E::AlreadyCanceled);
  // Leaving the paid tier must not leave the account over the free tier's cap, sub-accounts
  // included since they are billed to it.
  FileView view(db.table<kMetadata>());
  std::uint64_t usage = total_usage(view, caller.key);
  // Each account whose parent is the caller adds its total. A parent with 1000 bytes and one
  // sub-account with 1000 is measured as 2000. Usage equal to the free cap still passes.
  for (const auto& [key, a] : db.table<kAccounts>().get()) {
    if (a.parent == caller.key) usage += total_usage(view, key);
  }
  if (usage > caller.options->free_data_cap) {
    return endpoint<CancelSubscriptionRoute>(E::UsageIsOverFreeTierDataCap);
  }
  AccountRecord account = *found;
  // Only the flag changes. period_end stays, so the subscription remains active until then and a
  // later checkout can clear the flag.
  account.subscription->canceled = true;
  (void)db.table<kAccounts>().insert(caller.key, std::move(account));
  return CancelSubscriptionResponse{};
}

template <>
RouteReply<GetSubscriptionInfoRoute> handle<GetSubscriptionInfoRoute>(ServerDb& db,
                                                                      const Caller& caller,
                                                                      const EmptyRequest&) {
  using E = GetSubscriptionInfoError;
  const AccountRecord* account = find_account(db, caller.key);
  if (!account) return endpoint<GetSubscriptionInfoRoute>(E::UserNotFound);
  if (account->parent) return endpoint<GetSubscriptionInfoRoute>(E::NotPermissioned);
  GetSubscriptionInfoResponseV2 out;
  // A canceled subscription is still reported while its period runs. Without an active one the
  // call succeeds with an empty subscription_info.
  if (subscription_active(*account, caller.now_ms)) {
    out.subscription_info = SubscriptionInfoV2{
        payment_platform::Stripe{account->subscription->card_last_4_digits},
        account->subscription->period_end};
  }
  return out;
}

template <>
RouteReply<UpsertDebugInfoRoute> handle<UpsertDebugInfoRoute>(ServerDb& db, const Caller& caller,
                                                              const UpsertDebugInfoRequest& req) {
  // A valid signature shows only that the sender holds the key; this lookup is what demands a
  // registered account. Uploads are appended, with sender and time taken from the caller and not
  // from the uploaded info.
  if (!find_account(db, caller.key)) {
    return endpoint<UpsertDebugInfoRoute>(UpsertDebugInfoError::NotPermissioned);
  }
  (void)db.table<kDebugUploads>().push(DebugUpload{caller.key, caller.now_ms, req.debug_info});
  return std::monostate{};
}

}  // namespace server
