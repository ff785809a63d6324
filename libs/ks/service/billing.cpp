/*
 * Asks the server about the paid tier on behalf of the cached account. Each public function runs
 * its work through in_billing_span: it takes the account from the keychain, sends one request and
 * returns the part of the answer the caller needs. An account error is passed on as it is, before
 * anything is sent. A failed request goes through billing_error, which consults the mapping
 * function of that route.
 */
#include "ks/service/billing.h"

#include "base/debug.h"
#include "ks/net/endpoints.h"
#include "ks/core/ks.h"
#include "ks/diag/logging.h"
#include "ks/status/usage.h"

namespace ks::service {

namespace {

// ClientUpdateRequired and a failed send keep their meaning on every billing route; an endpoint
// error takes the route's kind where it has one; the rest is Unexpected with the error's form.
template <class E, class Map>
KsErr billing_error(const api::RequestError<E>& err, Map&& endpoint_kind) {
  switch (err.tag()) {
    case api::RequestErrorTag::ClientUpdateRequired:
      return ks_err_from_kind(KsErrKind::ClientUpdateRequired);
    case api::RequestErrorTag::SendFailed:
      return ks_err_from_kind(KsErrKind::ServerUnreachable);
    case api::RequestErrorTag::Endpoint:
      // The endpoint error is read only under this tag. An empty answer from the mapping leaves
      // the switch and ends as Unexpected, like the tags without a case of their own.
      if (std::optional<KsErrTag> k = endpoint_kind(*err.endpoint_error()))
        return ks_err_from_kind(*k);
      break;
    default:
      break;
  }
  return ks_err_from_kind(KsErrKind::unexpected(base::debug_string(err)));
}

// Runs body inside a span and returns its result unchanged, logging an error on the way. Without
// Debug logging the span stays default-constructed, but errors are still logged. Body must return
// a type that tests false on failure and offers error().
template <class Body>
auto in_billing_span(std::string_view name, Body&& body) {
  diag::Span span;
  if (diag::log_enabled(diag::Level::Debug)) span = diag::Span(diag::Level::Debug, kBillingTarget, name, {});
  // Held until the function returns, so both the body and the error log fall inside the span.
  // Being declared after the span, it is destroyed before it.
  auto entered = span.enter();
  auto result = body();
  if (!result) KS_LOG(diag::Level::Error, kBillingTarget, "", diag::field("error", result.error()));
  return result;
}

// There is no default case, so a compiler that warns about unhandled enumerators can point at a
// new one. A value outside the list gives nullopt and so becomes Unexpected.
std::optional<KsErrTag> checkout_kind(api::StripeCheckoutError e) {
  switch (e) {
    case api::StripeCheckoutError::AlreadyPremium:
      return KsErrTag::AlreadyPremium;
    case api::StripeCheckoutError::ExistingRequestPending:
      return KsErrTag::ExistingRequestPending;
    case api::StripeCheckoutError::UserNotFound:
      return KsErrTag::AccountNonexistent;
    case api::StripeCheckoutError::NotPermissioned:
      return KsErrTag::InsufficientPermission;
  }
  return std::nullopt;
}

std::optional<KsErrTag> portal_kind(api::StripeBillingPortalError e) {
  switch (e) {
    // A user without a customer record has no billing page to open, which callers see as
    // NotPremium.
    case api::StripeBillingPortalError::NotStripeCustomer:
      return KsErrTag::NotPremium;
    case api::StripeBillingPortalError::UserNotFound:
      return KsErrTag::AccountNonexistent;
    case api::StripeBillingPortalError::NotPermissioned:
      return KsErrTag::InsufficientPermission;
  }
  return std::nullopt;
}

std::optional<KsErrTag> subscription_kind(api::GetSubscriptionInfoError e) {
  if (e == api::GetSubscriptionInfoError::NotPermissioned) return KsErrTag::InsufficientPermission;
  return std::nullopt;  // UserNotFound: Unexpected
}

std::optional<KsErrTag> cancel_kind(api::CancelSubscriptionError e) {
  switch (e) {
    case api::CancelSubscriptionError::NotPremium:
      return KsErrTag::NotPremium;
    case api::CancelSubscriptionError::AlreadyCanceled:
      return KsErrTag::AlreadyCanceled;
    case api::CancelSubscriptionError::UsageIsOverFreeTierDataCap:
      return KsErrTag::UsageIsOverFreeTierDataCap;
    case api::CancelSubscriptionError::ExistingRequestPending:
      return KsErrTag::ExistingRequestPending;
    case api::CancelSubscriptionError::CannotCancelForAppStore:
      return KsErrTag::CannotCancelSubscriptionForAppStore;
    case api::CancelSubscriptionError::NotPermissioned:
      return KsErrTag::InsufficientPermission;
    // Ends as Unexpected here, whereas checkout and the portal report the same server error as
    // AccountNonexistent.
    case api::CancelSubscriptionError::UserNotFound:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> stripe_checkout_url(const core::Ks& ks) {
  // The return type is spelled out because the lambda returns both std::unexpected and a string,
  // from which no single type could be deduced.
  return in_billing_span("stripe_checkout_url", [&]() -> Result<std::string> {
    auto account = ks.keychain.cached_account();
    if (!account) return std::unexpected(std::move(account.error()));
    // The first star opens the Result, the second what it holds. The check above must come first.
    auto r = net::fetch_checkout_url(ks.client, **account);
    if (!r) return std::unexpected(billing_error(r.error(), checkout_kind));
    return std::move(r->url);
  });
}

Result<std::string> stripe_billing_portal_url(const core::Ks& ks) {
  return in_billing_span("stripe_billing_portal_url", [&]() -> Result<std::string> {
    auto account = ks.keychain.cached_account();
    if (!account) return std::unexpected(std::move(account.error()));
    auto r = net::fetch_billing_portal_url(ks.client, **account);
    if (!r) return std::unexpected(billing_error(r.error(), portal_kind));
    return std::move(r->url);
  });
}

// The two layers differ: a failed Result means the question was not answered, an empty optional
// that there is no subscription. The span wrapper tests only the outer layer, so a missing
// subscription is not logged as an error.
Result<std::optional<api::SubscriptionInfoV2>> get_subscription_info(const core::Ks& ks) {
  return in_billing_span(
      "get_subscription_info", [&]() -> Result<std::optional<api::SubscriptionInfoV2>> {
        auto account = ks.keychain.cached_account();
        if (!account) return std::unexpected(std::move(account.error()));
        auto r = net::fetch_subscription_info(ks.client, **account);
        if (!r) return std::unexpected(billing_error(r.error(), subscription_kind));
        return std::move(r->subscription_info);
      });
}

Result<void> cancel_subscription(const core::Ks& ks) {
  return in_billing_span("cancel_subscription", [&]() -> Result<void> {
    auto account = ks.keychain.cached_account();
    if (!account) return std::unexpected(std::move(account.error()));
    auto r = net::send_cancel_subscription(ks.client, **account);
    if (!r) return std::unexpected(billing_error(r.error(), cancel_kind));
    // Reached only after the server accepted the cancellation. Returning a refresh error here
    // would make a finished cancellation look failed and invite a second one.
    log_and_ignore(status::refresh_usage(ks));
    return {};
  });
}

}  // namespace ks::service
