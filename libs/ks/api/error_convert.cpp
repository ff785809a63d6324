/*
 * Chooses the core error kind for a refusal that came from the endpoint itself, with one overload
 * per error type. ks_err_from_api_error calls these for Endpoint errors; an empty result is no
 * failure but tells it to report Unexpected with the error's printed form. Only the
 * UserNotFoundError overload looks at the route.
 */
#include "ks/api/error_convert.h"

#include <array>

namespace ks::api {

std::optional<KsErrTag> endpoint_kind(Route, const NewAccountError& e) {
  switch (e) {
    case NewAccountError::UsernameTaken:
      return KsErrTag::UsernameTaken;
    case NewAccountError::InvalidUsername:
      return KsErrTag::UsernameInvalid;
    case NewAccountError::Disabled:
      return KsErrTag::ServerDisabled;
    // PublicKeyTaken, FileIdTaken and RateLimited end here. So would a newly appended variant,
    // without a compiler warning to point it out.
    default:
      return std::nullopt;
  }
}

std::optional<KsErrTag> endpoint_kind(Route, const NewSubAccountError& e) {
  switch (e) {
    case NewSubAccountError::UsernameTaken:
      return KsErrTag::UsernameTaken;
    case NewSubAccountError::InvalidUsername:
      return KsErrTag::UsernameInvalid;
    case NewSubAccountError::Disabled:
      return KsErrTag::ServerDisabled;
    case NewSubAccountError::NotPremium:
      return KsErrTag::NotPremium;
    case NewSubAccountError::NotPermissioned:
      return KsErrTag::InsufficientPermission;
    case NewSubAccountError::CounterIncorrect:
      return KsErrTag::TryAgain;
    default:
      return std::nullopt;
  }
}

std::optional<KsErrTag> endpoint_kind(Route r, const UserNotFoundError&) {
  // The same answer means a different thing per route: the sub-account to delete is missing, or
  // the user looked up has no account.
  switch (r) {
    case Route::DeleteSubAccount:
      return KsErrTag::UsernameNotFound;
    case Route::GetUsername:
      return KsErrTag::AccountNonexistent;
    // Listing sub-accounts, file ids, updates and usage land here, so for them a missing user is
    // Unexpected.
    default:
      return std::nullopt;
  }
}

std::optional<KsErrTag> endpoint_kind(Route, const GetPublicKeyError& e) {
  // InvalidUsername gets no kind and reaches the caller as Unexpected.
  if (e == GetPublicKeyError::UserNotFound) return KsErrTag::AccountNonexistent;
  return std::nullopt;
}

std::optional<KsErrTag> endpoint_kind(Route, const GetDocumentError& e) {
  switch (e) {
    case GetDocumentError::DocumentNotFound:
      return KsErrTag::FileNonexistent;
    case GetDocumentError::NotPermissioned:
      return KsErrTag::InsufficientPermission;
    default:
      return std::nullopt;
  }
}

std::optional<KsErrTag> endpoint_kind(Route, const UpsertError& e) {
  // Looks at the tag alone; a Validation error falls through, and its broken rule survives in the
  // Unexpected text.
  if (e.tag() == UpsertError::UsageIsOverDataCap) return KsErrTag::UsageIsOverDataCap;
  return std::nullopt;
}

std::optional<KsErrTag> endpoint_kind(Route, const ChangeDocError& e) {
  if (e == ChangeDocError::UsageIsOverDataCap) return KsErrTag::UsageIsOverDataCap;
  return std::nullopt;
}

}  // namespace ks::api
