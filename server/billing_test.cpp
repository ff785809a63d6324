// Subscriptions over time: a cancellation ends the renewal, not what was paid for.
#include <gtest/gtest.h>

#include "api.h"
#include "test_client.h"
#include "test_fixture.h"

namespace server {
namespace {

using namespace ks::api;

constexpr std::int64_t kDayMs = 24ll * 60 * 60 * 1000;

struct BillingFixture : ApiFixture {
  std::int64_t now = ks::model::get_time();

  void SetUp() override {
    ApiFixture::SetUp();
    api->set_clock([this] { return now; });
  }
  // A request signed at the server's current time, so that moving the clock costs no skew.
  template <class Route>
  WireResult<RouteReply<Route>> at_now(const User& u, typename Route::Request request = {}) {
    return read_api_reply<Route>(api->handle(
        make_api_request<Route>(u.secret(), std::move(request), WireFormat::Bincode, now)));
  }
  std::uint64_t cap(const User& u) {
    auto usage = at_now<GetUsageRoute>(u);
    EXPECT_TRUE(usage && *usage);
    return usage && *usage ? (*usage)->cap : 0;
  }
  bool has_subscription_info(const User& u) {
    auto info = at_now<GetSubscriptionInfoRoute>(u);
    EXPECT_TRUE(info && *info);
    return info && *info && (*info)->subscription_info.has_value();
  }
};

TEST_F(BillingFixture, PremiumLastsUntilThePaidPeriodEndsAfterACancellation) {
  User alice = registered("alice");
  ASSERT_EQ(cap(alice), options.free_data_cap);
  auto checkout = at_now<StripeCheckoutRoute>(alice);
  ASSERT_TRUE(checkout && *checkout);
  ASSERT_EQ(cap(alice), options.premium_data_cap);

  now += kDayMs;
  auto cancel = at_now<CancelSubscriptionRoute>(alice);
  ASSERT_TRUE(cancel && cancel->has_value());
  // Still within the period paid for: premium, and the subscription still shows.
  EXPECT_EQ(cap(alice), options.premium_data_cap);
  EXPECT_TRUE(has_subscription_info(alice));
  auto twice = at_now<CancelSubscriptionRoute>(alice);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice->error().endpoint_error(), CancelSubscriptionError::AlreadyCanceled);

  // Once it is over, the free tier.
  now += 30 * kDayMs;
  EXPECT_EQ(cap(alice), options.free_data_cap);
  EXPECT_FALSE(has_subscription_info(alice));
  auto over = at_now<CancelSubscriptionRoute>(alice);
  ASSERT_TRUE(over);
  EXPECT_EQ(*over->error().endpoint_error(), CancelSubscriptionError::NotPremium);
}

TEST_F(BillingFixture, SubscribingAgainWithinThePaidPeriodResumesIt) {
  User alice = registered("alice");
  ASSERT_TRUE(at_now<StripeCheckoutRoute>(alice)->has_value());
  ASSERT_TRUE(at_now<CancelSubscriptionRoute>(alice)->has_value());
  auto again = at_now<StripeCheckoutRoute>(alice);
  ASSERT_TRUE(again && *again);
  auto renewing = at_now<StripeCheckoutRoute>(alice);
  ASSERT_TRUE(renewing);
  EXPECT_EQ(*renewing->error().endpoint_error(), StripeCheckoutError::AlreadyPremium);
  // Renewing again: the end of the old period no longer ends premium.
  now += 45 * kDayMs;
  EXPECT_EQ(cap(alice), options.premium_data_cap);
}

}  // namespace
}  // namespace server
