#pragma once
// The routes of the server API: path, HTTP method, request value, success data and endpoint
// errors. Routes without success data answer the unit (std::monostate).
//
//   template <class Route> ... Route::kPath, Route::kMethod, typename Route::Request, ...
#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

#include "ks/api/endpoint_errors.h"
#include "ks/api/messages.h"

namespace ks::api {

enum class HttpMethod : std::uint8_t { Get, Post, Put, Delete };
constexpr auto enum_names(HttpMethod) {
  return std::array<std::string_view, 4>{"GET", "POST", "PUT", "DELETE"};
}

#define KS_ROUTE(NAME, REQ, RESP, ERR, METHOD, PATH)          \
  struct NAME {                                               \
    using Request = REQ;                                      \
    using Response = RESP;                                    \
    using Error = ERR;                                        \
    static constexpr HttpMethod kMethod = HttpMethod::METHOD; \
    static constexpr std::string_view kPath = PATH;           \
  };

KS_ROUTE(GetDocumentRoute, GetDocumentRequest, GetDocumentResponse, GetDocumentError, Get,
         "/get-document")
KS_ROUTE(GetUsageRoute, EmptyRequest, GetUsageResponse, UserNotFoundError, Get, "/get-usage")
KS_ROUTE(GetFileIdsRoute, EmptyRequest, GetFileIdsResponse, UserNotFoundError, Get, "/get-file-ids")
KS_ROUTE(GetUsernameRoute, GetUsernameRequest, GetUsernameResponse, UserNotFoundError, Get,
         "/get-username")
KS_ROUTE(GetPublicKeyRoute, GetPublicKeyRequest, GetPublicKeyResponse, GetPublicKeyError, Get,
         "/get-public-key")
KS_ROUTE(GetUpdatesRoute, GetUpdatesRequestV2, GetUpdatesResponseV2, UserNotFoundError, Get,
         "/get-updates-v2")
KS_ROUTE(UpsertRoute, UpsertRequestV2, std::monostate, UpsertError, Post,
         "/upsert-file-metadata-v2")
KS_ROUTE(ChangeDocRoute, ChangeDocRequestV2, std::monostate, ChangeDocError, Put,
         "/change-document-content-v2")
KS_ROUTE(NewAccountRoute, NewAccountRequestV2, NewAccountResponse, NewAccountError, Post,
         "/new-account-v2")
KS_ROUTE(NewSubAccountRoute, NewSubAccountRequest, std::monostate, NewSubAccountError, Post,
         "/new-sub-account")
KS_ROUTE(ListSubAccountsRoute, EmptyRequest, ListSubAccountsResponse, UserNotFoundError, Get,
         "/list-sub-accounts")
KS_ROUTE(DeleteSubAccountRoute, GetPublicKeyRequest, std::monostate, UserNotFoundError, Delete,
         "/delete-sub-account")
KS_ROUTE(UpsertDebugInfoRoute, UpsertDebugInfoRequest, std::monostate, UpsertDebugInfoError, Post,
         "/upsert-debug-info")
KS_ROUTE(StripeCheckoutRoute, EmptyRequest, StripeCheckoutResponse, StripeCheckoutError, Post,
         "/stripe-checkout")
KS_ROUTE(StripeBillingPortalRoute, EmptyRequest, StripeBillingPortalResponse,
         StripeBillingPortalError, Post, "/stripe-billing-portal")
KS_ROUTE(CancelSubscriptionRoute, EmptyRequest, CancelSubscriptionResponse, CancelSubscriptionError,
         Delete, "/cancel-subscription")
KS_ROUTE(GetSubscriptionInfoRoute, EmptyRequest, GetSubscriptionInfoResponseV2,
         GetSubscriptionInfoError, Get, "/get-subscription-info-v2")

#undef KS_ROUTE

// Every route, for code that must cover them all (tests, the local server).
using AllRoutes =
    std::tuple<GetDocumentRoute, GetUsageRoute, GetFileIdsRoute, GetUsernameRoute,
               GetPublicKeyRoute, GetUpdatesRoute, UpsertRoute, ChangeDocRoute, NewAccountRoute,
               NewSubAccountRoute, ListSubAccountsRoute, DeleteSubAccountRoute,
               UpsertDebugInfoRoute, StripeCheckoutRoute, StripeBillingPortalRoute,
               CancelSubscriptionRoute, GetSubscriptionInfoRoute>;

}  // namespace ks::api
