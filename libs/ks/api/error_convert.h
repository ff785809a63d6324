#pragma once
// Request failures into core errors, per route: several routes share an endpoint enumeration
// (UserNotFoundError) but not its meaning, so the conversion is chosen by the route.
//
//   Result<Doc> r = ...;
//   if (!reply) return std::unexpected(ks_err_from_api_error<Route::GetDocument>(std::move(err)));
#include <cstdint>
#include <string_view>

#include "ks/api/endpoint_errors.h"
#include "ks/api/request_error.h"
#include "ks/model/errors.h"

namespace ks::api {

// The routes whose failures the core converts here; the others convert in their callers.
enum class Route : std::uint8_t {
  NewAccountV2,
  NewSubAccount,
  ListSubAccounts,
  DeleteSubAccount,
  GetPublicKey,
  GetUsername,
  GetFileIds,
  GetUpdatesV2,
  GetDocument,
  UpsertFileMetadataV2,
  ChangeDocumentContentV2,
  GetUsage,
};

std::string_view route_path(Route r);

template <Route R>
struct RouteError;
template <>
struct RouteError<Route::NewAccountV2> {
  using type = NewAccountError;
};
template <>
struct RouteError<Route::NewSubAccount> {
  using type = NewSubAccountError;
};
template <>
struct RouteError<Route::ListSubAccounts> {
  using type = UserNotFoundError;
};
template <>
struct RouteError<Route::DeleteSubAccount> {
  using type = UserNotFoundError;
};
template <>
struct RouteError<Route::GetPublicKey> {
  using type = GetPublicKeyError;
};
template <>
struct RouteError<Route::GetUsername> {
  using type = UserNotFoundError;
};
template <>
struct RouteError<Route::GetFileIds> {
  using type = UserNotFoundError;
};
template <>
struct RouteError<Route::GetUpdatesV2> {
  using type = UserNotFoundError;
};
template <>
struct RouteError<Route::GetDocument> {
  using type = GetDocumentError;
};
template <>
struct RouteError<Route::UpsertFileMetadataV2> {
  using type = UpsertError;
};
template <>
struct RouteError<Route::ChangeDocumentContentV2> {
  using type = ChangeDocError;
};
template <>
struct RouteError<Route::GetUsage> {
  using type = UserNotFoundError;
};

template <Route R>
using RouteErrorT = typename RouteError<R>::type;

// The kind that the route gives an endpoint error of its own, or nothing when it has none and
// the error reaches the caller as Unexpected.
std::optional<KsErrTag> endpoint_kind(Route r, const NewAccountError& e);
std::optional<KsErrTag> endpoint_kind(Route r, const NewSubAccountError& e);
std::optional<KsErrTag> endpoint_kind(Route r, const UserNotFoundError& e);
std::optional<KsErrTag> endpoint_kind(Route r, const GetPublicKeyError& e);
std::optional<KsErrTag> endpoint_kind(Route r, const GetDocumentError& e);
std::optional<KsErrTag> endpoint_kind(Route r, const UpsertError& e);
std::optional<KsErrTag> endpoint_kind(Route r, const ChangeDocError& e);

// ClientUpdateRequired stays itself, a failed send is ServerUnreachable, an endpoint error
// takes the route's kind; everything else is Unexpected with the request error's form.
template <Route R>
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
