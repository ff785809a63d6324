/*
 * These tests pin the route catalogue against a second, handwritten copy, so that a changed path,
 * method or position shows up as a failure. They also fix, at compile time, some RouteOf mappings
 * and which routes satisfy CoreConvertedRoute.
 */
#include "ks/api/messages_routes.h"

#include <gtest/gtest.h>

#include "ks/api/error_convert.h"

namespace ks::api {
namespace {

TEST(Routes, PathsAndMethodsInCatalogueOrder) {
  struct Row {
    Route route;
    std::string_view path;
    HttpMethod method;
  };
  // Written out rather than derived from AllRoutes, since a table built from the same structs
  // would agree with any mistake in them.
  const Row rows[] = {
      {Route::GetDocument, "/get-document", HttpMethod::Get},
      {Route::GetUsage, "/get-usage", HttpMethod::Get},
      {Route::GetFileIds, "/get-file-ids", HttpMethod::Get},
      {Route::GetUsername, "/get-username", HttpMethod::Get},
      {Route::GetPublicKey, "/get-public-key", HttpMethod::Get},
      {Route::GetUpdatesV2, "/get-updates-v2", HttpMethod::Get},
      {Route::UpsertFileMetadataV2, "/upsert-file-metadata-v2", HttpMethod::Post},
      {Route::ChangeDocumentContentV2, "/change-document-content-v2", HttpMethod::Put},
      {Route::NewAccountV2, "/new-account-v2", HttpMethod::Post},
      {Route::NewSubAccount, "/new-sub-account", HttpMethod::Post},
      {Route::ListSubAccounts, "/list-sub-accounts", HttpMethod::Get},
      {Route::DeleteSubAccount, "/delete-sub-account", HttpMethod::Delete},
      {Route::UpsertDebugInfo, "/upsert-debug-info", HttpMethod::Post},
      {Route::StripeCheckout, "/stripe-checkout", HttpMethod::Post},
      {Route::StripeBillingPortal, "/stripe-billing-portal", HttpMethod::Post},
      {Route::CancelSubscription, "/cancel-subscription", HttpMethod::Delete},
      {Route::GetSubscriptionInfoV2, "/get-subscription-info-v2", HttpMethod::Get},
  };
  // Fatal, because the loop below indexes rows up to kRouteCount.
  ASSERT_EQ(std::size(rows), kRouteCount);
  for (std::size_t i = 0; i < kRouteCount; ++i) {
    // The row number must equal the enumerator's value, so a reordered enumeration fails even if
    // its paths still match.
    EXPECT_EQ(static_cast<std::size_t>(rows[i].route), i);
    EXPECT_EQ(route_path(rows[i].route), rows[i].path);
    EXPECT_EQ(route_method(rows[i].route), rows[i].method) << rows[i].path;
  }
  EXPECT_EQ(base::debug_string(HttpMethod::Delete), "DELETE");
  // The first and last entries cover both ends of the tuple. DeleteSubAccount has no request type
  // of its own and shares GetPublicKeyRequest.
  static_assert(std::is_same_v<RouteOf<Route::GetDocument>, GetDocumentRoute>);
  static_assert(std::is_same_v<RouteOf<Route::GetSubscriptionInfoV2>, GetSubscriptionInfoRoute>);
  static_assert(std::is_same_v<RouteOf<Route::DeleteSubAccount>::Request, GetPublicKeyRequest>);
}

// Everything here is checked while compiling. The five negated routes are the last five of the
// catalogue, UpsertDebugInfo (12) to GetSubscriptionInfoV2 (16); of the twelve before them, four
// are checked.
TEST(Routes, CoreConvertsTheFailuresOfTwelveRoutes) {
  static_assert(CoreConvertedRoute<Route::GetDocument>);
  static_assert(CoreConvertedRoute<Route::GetUsage>);
  static_assert(CoreConvertedRoute<Route::UpsertFileMetadataV2>);
  static_assert(CoreConvertedRoute<Route::NewSubAccount>);
  static_assert(!CoreConvertedRoute<Route::UpsertDebugInfo>);
  static_assert(!CoreConvertedRoute<Route::StripeCheckout>);
  static_assert(!CoreConvertedRoute<Route::StripeBillingPortal>);
  static_assert(!CoreConvertedRoute<Route::CancelSubscription>);
  static_assert(!CoreConvertedRoute<Route::GetSubscriptionInfoV2>);
}

}  // namespace
}  // namespace ks::api
