#pragma once
// Request failures into core errors, per route: several routes share an endpoint enumeration
// (UserNotFoundError) but not its meaning, so the conversion is chosen by the route.
//
//   Result<Doc> r = ...;
//   if (!reply) return std::unexpected(ks_err_from_api_error<Route::GetDocument>(std::move(err)));
#include <cstdint>
#include <string_view>

#include "ks/api/endpoint_errors.h"
#include "ks/api/messages_routes.h"
#include "ks/api/request_error.h"
#include "ks/model/errors.h"

namespace ks::api {

// The route's endpoint errors: RouteErrorT<Route::GetDocument> is GetDocumentError.
template <Route R>
using RouteErrorT = typename RouteOf<R>::Error;

// The kind that the route gives an endpoint error of its own, or nothing when it has none and
// the error reaches the caller as Unexpected.
std::optional<KsErrTag> endpoint_kind(Route r, const NewAccountError& e);
std::optional<KsErrTag> endpoint_kind(Route r, const NewSubAccountError& e);
std::optional<KsErrTag> endpoint_kind(Route r, const UserNotFoundError& e);
std::optional<KsErrTag> endpoint_kind(Route r, const GetPublicKeyError& e);
std::optional<KsErrTag> endpoint_kind(Route r, const GetDocumentError& e);
std::optional<KsErrTag> endpoint_kind(Route r, const UpsertError& e);
std::optional<KsErrTag> endpoint_kind(Route r, const ChangeDocError& e);

// Conversions exist for the routes whose failures the core converts (the twelve with an
// endpoint_kind above); the billing routes' callers convert their own.
template <Route R>
concept CoreConvertedRoute =
    requires(const RouteErrorT<R>& e) { endpoint_kind(R, e); };

// ClientUpdateRequired stays itself, a failed send is ServerUnreachable, an endpoint error
// takes the route's kind; everything else is Unexpected with the request error's form.
template <Route R>
  requires CoreConvertedRoute<R>
KsErr ks_err_from_api_error(RequestError<RouteErrorT<R>> err) {
  switch (err.tag()) {
    case RequestErrorTag::ClientUpdateRequired:
      return ks_err_from_kind(KsErrKind::ClientUpdateRequired);
    case RequestErrorTag::SendFailed:
      return ks_err_from_kind(KsErrKind::ServerUnreachable);
    case RequestErrorTag::Endpoint:
      if (auto k = endpoint_kind(R, *err.endpoint_error())) return ks_err_from_kind(*k);
      break;
    default:
      break;
  }
  return ks_err_from_kind(KsErrKind::unexpected(base::debug_string(err)));
}

}  // namespace ks::api
