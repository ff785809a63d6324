/*
 * A compile-time catalogue ties each Route value to a struct carrying that route's types, method
 * and path. One macro stamps out the structs, AllRoutes lists them in a tuple, and the numeric
 * value of a Route is its index in that tuple. RouteOf, route_path and route_method all rest on
 * this index, so static assertions stop the build when the enumeration and the tuple drift apart.
 * Code that knows its route at compile time reads the struct, while code holding a Route value at
 * run time uses the two lookup functions, whose tables are filled from the same structs.
 */
#pragma once
// The routes of the server API: path, HTTP method, request value, success data and endpoint
// errors. Routes without success data answer the unit (std::monostate).
//
//   template <class Route> ... Route::kPath, Route::kMethod, typename Route::Request, ...
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "ks/api/endpoint_errors.h"
#include "ks/api/messages.h"

namespace ks::api {

// The order must match the strings in enum_names below, which are matched by position: Delete is 3
// and so takes the fourth string, "DELETE".
enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete };
// The argument only selects the overload; its value is not read, and the whole table comes back
// for the caller to index.
constexpr auto enum_names(HttpMethod) {
  return std::array<std::string_view, 4>{"GET", "POST", "PUT", "DELETE"};
}

// The routes in catalogue order; the order of AllRoutes below.
enum class Route : std::uint8_t {
  // Values run from 0 here to 16 without gaps. A new route needs an entry at the same position
  // here, in enum_names and in AllRoutes, plus a KS_ROUTE line and a higher kRouteCount.
  GetDocument,
  GetUsage,
  GetFileIds,
  GetUsername,
  GetPublicKey,
  GetUpdatesV2,
  UpsertFileMetadataV2,
  ChangeDocumentContentV2,
  NewAccountV2,
  NewSubAccount,
  ListSubAccounts,
  DeleteSubAccount,
  UpsertDebugInfo,
  StripeCheckout,
  StripeBillingPortal,
  CancelSubscription,
  GetSubscriptionInfoV2,
};
// Kept by hand. The assertion after AllRoutes compares it with the tuple but not with enum_names:
// std::array accepts too few strings and leaves the remaining names empty, while too many do not
// compile.
inline constexpr std::size_t kRouteCount = 17;
constexpr auto enum_names(Route) {
  return std::array<std::string_view, kRouteCount>{
      "GetDocument",     "GetUsage",        "GetFileIds",         "GetUsername",
      "GetPublicKey",    "GetUpdatesV2",    "UpsertFileMetadataV2", "ChangeDocumentContentV2",
      "NewAccountV2",    "NewSubAccount",   "ListSubAccounts",    "DeleteSubAccount",
      "UpsertDebugInfo", "StripeCheckout",  "StripeBillingPortal", "CancelSubscription",
      "GetSubscriptionInfoV2"};
}

// ID and METHOD are bare enumerator names, pasted after Route:: and HttpMethod::. The type
// arguments must not hold a comma outside parentheses, since the preprocessor would split them
// there. The expansion ends in its own semicolon, so uses need none.
#define KS_ROUTE(NAME, ID, REQ, RESP, ERR, METHOD, PATH)      \
  struct NAME {                                               \
    using Request = REQ;                                      \
    using Response = RESP;                                    \
    using Error = ERR;                                        \
    static constexpr Route kRoute = Route::ID;                \
    static constexpr HttpMethod kMethod = HttpMethod::METHOD; \
    static constexpr std::string_view kPath = PATH;           \
  };

// The struct name and the enumerator are separate arguments because they can differ: UpsertRoute
// stands for Route::UpsertFileMetadataV2.
KS_ROUTE(GetDocumentRoute, GetDocument, GetDocumentRequest, GetDocumentResponse, GetDocumentError, Get,
         "/get-document")
KS_ROUTE(GetUsageRoute, GetUsage, EmptyRequest, GetUsageResponse, UserNotFoundError, Get, "/get-usage")
KS_ROUTE(GetFileIdsRoute, GetFileIds, EmptyRequest, GetFileIdsResponse, UserNotFoundError, Get, "/get-file-ids")
KS_ROUTE(GetUsernameRoute, GetUsername, GetUsernameRequest, GetUsernameResponse, UserNotFoundError, Get,
         "/get-username")
KS_ROUTE(GetPublicKeyRoute, GetPublicKey, GetPublicKeyRequest, GetPublicKeyResponse, GetPublicKeyError, Get,
         "/get-public-key")
KS_ROUTE(GetUpdatesRoute, GetUpdatesV2, GetUpdatesRequestV2, GetUpdatesResponseV2, UserNotFoundError, Get,
         "/get-updates-v2")
KS_ROUTE(UpsertRoute, UpsertFileMetadataV2, UpsertRequestV2, std::monostate, UpsertError, Post,
         "/upsert-file-metadata-v2")
KS_ROUTE(ChangeDocRoute, ChangeDocumentContentV2, ChangeDocRequestV2, std::monostate, ChangeDocError, Put,
         "/change-document-content-v2")
KS_ROUTE(NewAccountRoute, NewAccountV2, NewAccountRequestV2, NewAccountResponse, NewAccountError, Post,
         "/new-account-v2")
KS_ROUTE(NewSubAccountRoute, NewSubAccount, NewSubAccountRequest, std::monostate, NewSubAccountError, Post,
         "/new-sub-account")
KS_ROUTE(ListSubAccountsRoute, ListSubAccounts, EmptyRequest, ListSubAccountsResponse, UserNotFoundError, Get,
         "/list-sub-accounts")
KS_ROUTE(DeleteSubAccountRoute, DeleteSubAccount, GetPublicKeyRequest, std::monostate, UserNotFoundError, Delete,
         "/delete-sub-account")
KS_ROUTE(UpsertDebugInfoRoute, UpsertDebugInfo, UpsertDebugInfoRequest, std::monostate, UpsertDebugInfoError, Post,
         "/upsert-debug-info")
KS_ROUTE(StripeCheckoutRoute, StripeCheckout, EmptyRequest, StripeCheckoutResponse, StripeCheckoutError, Post,
         "/stripe-checkout")
KS_ROUTE(StripeBillingPortalRoute, StripeBillingPortal, EmptyRequest, StripeBillingPortalResponse,
         StripeBillingPortalError, Post, "/stripe-billing-portal")
KS_ROUTE(CancelSubscriptionRoute, CancelSubscription, EmptyRequest, CancelSubscriptionResponse, CancelSubscriptionError,
         Delete, "/cancel-subscription")
KS_ROUTE(GetSubscriptionInfoRoute, GetSubscriptionInfoV2, EmptyRequest, GetSubscriptionInfoResponseV2,
         GetSubscriptionInfoError, Get, "/get-subscription-info-v2")

#undef KS_ROUTE

// Every route, for code that must cover them all (tests, the local server).
using AllRoutes =
    std::tuple<GetDocumentRoute, GetUsageRoute, GetFileIdsRoute, GetUsernameRoute,
               GetPublicKeyRoute, GetUpdatesRoute, UpsertRoute, ChangeDocRoute, NewAccountRoute,
               NewSubAccountRoute, ListSubAccountsRoute, DeleteSubAccountRoute,
               UpsertDebugInfoRoute, StripeCheckoutRoute, StripeBillingPortalRoute,
               CancelSubscriptionRoute, GetSubscriptionInfoRoute>;
// Equal counts do not prove equal order: two swapped entries pass here and are caught by
// in_catalogue_order below.
static_assert(std::tuple_size_v<AllRoutes> == kRouteCount);

// The route type of a Route value: RouteOf<Route::GetDocument> is GetDocumentRoute.
template <Route R>
using RouteOf = std::tuple_element_t<static_cast<std::size_t>(R), AllRoutes>;

namespace routes_detail {
template <std::size_t... I>
constexpr bool in_catalogue_order(std::index_sequence<I...>) {
  // For I = 1 this compares GetUsageRoute::kRoute with static_cast<Route>(1), which is GetUsage.
  // One mismatch makes the whole fold false.
  return ((std::tuple_element_t<I, AllRoutes>::kRoute == static_cast<Route>(I)) && ...);
}
static_assert(in_catalogue_order(std::make_index_sequence<kRouteCount>{}));
}  // namespace routes_detail

// "/get-document" for Route::GetDocument; the method the route is sent with.
constexpr std::string_view route_path(Route r) {
  // The lambda is there to obtain the pack I = 0..16, which expands to one kPath per tuple entry.
  // The table is built during compilation, so a call costs one array access.
  constexpr auto kPaths = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, kRouteCount>{std::tuple_element_t<I, AllRoutes>::kPath...};
  }(std::make_index_sequence<kRouteCount>{});
  // r must be one of the declared enumerators: operator[] has no required range check at run time,
  // though a bad index in a constant expression does not compile.
  return kPaths[static_cast<std::size_t>(r)];
}
constexpr HttpMethod route_method(Route r) {
  // Built like kPaths, with the same precondition on r.
  constexpr auto kMethods = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<HttpMethod, kRouteCount>{std::tuple_element_t<I, AllRoutes>::kMethod...};
  }(std::make_index_sequence<kRouteCount>{});
  return kMethods[static_cast<std::size_t>(r)];
}

}  // namespace ks::api
