#pragma once
// The paid storage tier, which the server keeps: a checkout page to subscribe, a billing page
// to manage it, the current subscription, and its cancellation (followed by a usage refresh).
// Nothing is stored locally; every answer is the server's, passed on.
//
//   auto url = ks::service::stripe_checkout_url(core);   // AlreadyPremium when subscribed
#include <optional>
#include <string>

#include "ks/api/messages.h"
#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
}

namespace ks::service {

inline constexpr std::string_view kBillingTarget = "vo_ra::service::billing";

Result<std::string> stripe_checkout_url(const core::Ks& ks);
Result<std::string> stripe_billing_portal_url(const core::Ks& ks);
// Absent when the server reports no subscription.
Result<std::optional<api::SubscriptionInfoV2>> get_subscription_info(const core::Ks& ks);
// Then refresh_usage; a failure of the refresh is logged and the cancellation still succeeds.
Result<void> cancel_subscription(const core::Ks& ks);

}  // namespace ks::service
