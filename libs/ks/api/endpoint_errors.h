/*
 * Ties three views of each server refusal together: its wire index, its enumerator and its printed
 * name. Going in, endpoint_error_from_index checks a number against kCount and turns it into the
 * variant; going out, debug_fmt uses the variant's value as the position in kNames. Enumerators,
 * kCount and kNames are therefore parallel lists that must change together and keep the same
 * order. UpsertError fits the same scheme as a class: its tag stands in for the enumerator, and a
 * ValidationFailure travels beside it. That payload cannot come from an index, so its lookup is
 * specialized and its reader has to build that variant through UpsertError::validation.
 */
#pragma once
// The errors each server route answers with besides the common ones (bad auth, update required,
// ...). Variant order is the wire index in both encodings: append only.
//
// EndpointErrorInfo<E> gives every enumeration's variant count and names, so that readers and
// diagnostic forms need no per-enumeration code:
//   EndpointErrorInfo<GetDocumentError>::kCount            // 3
//   EndpointErrorInfo<GetDocumentError>::kNames[1]         // "NotPermissioned"
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/debug.h"
#include "ks/model/validation_failure.h"

namespace ks::api {

// Declared without a body on purpose of the lookup: a type that has no specialization fails to
// compile where kCount or kNames is used, instead of getting an empty table.
template <class E>
struct EndpointErrorInfo;

// The variant of index `i`, or nothing when the index is out of range.
template <class E>
std::optional<E> endpoint_error_from_index(std::uint32_t i) {
  // The range check has to come before the cast. The enumerations are one byte wide, so an
  // unchecked 256 would wrap to 0 and pass for the first variant.
  if (i >= EndpointErrorInfo<E>::kCount) return std::nullopt;
  // Works because the enumerators carry no explicit values and so count up from 0: index 2 of
  // GetDocumentError becomes BandwidthExceeded. Giving an enumerator a value of its own would
  // break both this cast and the kNames lookup.
  return static_cast<E>(i);
}

// With a single variant, index 0 is the one index accepted. Several routes share this type, and
// endpoint_kind decides by route what the answer means.
enum class UserNotFoundError : std::uint8_t { UserNotFound };
template <>
struct EndpointErrorInfo<UserNotFoundError> {
  static constexpr std::size_t kCount = 1;
  static constexpr std::array<std::string_view, kCount> kNames = {"UserNotFound"};
};
// A tuple form with no fields prints as the bare name, so this gives UserNotFound, and
// Endpoint(UserNotFound) once a request error wraps it. That text reaches the user when the error
// has no core kind, so renaming an entry of kNames changes a visible message.
inline bool debug_fmt(base::Formatter& f, UserNotFoundError e) {
  return f.debug_tuple(EndpointErrorInfo<UserNotFoundError>::kNames[static_cast<std::size_t>(e)])
      .finish();
}

// The core gives the first two variants a kind of their own; BandwidthExceeded has none and
// surfaces as Unexpected.
enum class GetDocumentError : std::uint8_t { DocumentNotFound, NotPermissioned, BandwidthExceeded };
template <>
struct EndpointErrorInfo<GetDocumentError> {
  static constexpr std::size_t kCount = 3;
  static constexpr std::array<std::string_view, kCount> kNames = {
      "DocumentNotFound", "NotPermissioned", "BandwidthExceeded"};
};
inline bool debug_fmt(base::Formatter& f, GetDocumentError e) {
  return f.debug_tuple(EndpointErrorInfo<GetDocumentError>::kNames[static_cast<std::size_t>(e)])
      .finish();
}

// Names repeat across these enumerations but indexes do not: DocumentNotFound is 2 here and 0 in
// GetDocumentError, NotPermissioned is 4 here and 1 there. An index means something only together
// with its route's error type.
enum class ChangeDocError : std::uint8_t {
  HmacMissing,
  NewSizeIncorrect,
  DocumentNotFound,
  DocumentDeleted,
  NotPermissioned,
  OldVersionIncorrect,
  DiffMalformed,
  UsageIsOverDataCap
};
template <>
struct EndpointErrorInfo<ChangeDocError> {
  // Must equal the number of enumerators. If it lags behind, a newly appended variant is refused
  // by endpoint_error_from_index and its name lookup runs past the array. If it is raised without
  // a new name, the array still compiles and the last name is empty.
  static constexpr std::size_t kCount = 8;
  static constexpr std::array<std::string_view, kCount> kNames = {
      "HmacMissing",     "NewSizeIncorrect",    "DocumentNotFound", "DocumentDeleted",
      "NotPermissioned", "OldVersionIncorrect", "DiffMalformed",    "UsageIsOverDataCap"};
};
inline bool debug_fmt(base::Formatter& f, ChangeDocError e) {
  return f.debug_tuple(EndpointErrorInfo<ChangeDocError>::kNames[static_cast<std::size_t>(e)])
      .finish();
}

enum class UpsertDebugInfoError : std::uint8_t { NotPermissioned };
template <>
struct EndpointErrorInfo<UpsertDebugInfoError> {
  static constexpr std::size_t kCount = 1;
  static constexpr std::array<std::string_view, kCount> kNames = {"NotPermissioned"};
};
inline bool debug_fmt(base::Formatter& f, UpsertDebugInfoError e) {
  return f.debug_tuple(EndpointErrorInfo<UpsertDebugInfoError>::kNames[static_cast<std::size_t>(e)])
      .finish();
}

enum class GetPublicKeyError : std::uint8_t { InvalidUsername, UserNotFound };
template <>
struct EndpointErrorInfo<GetPublicKeyError> {
  static constexpr std::size_t kCount = 2;
  static constexpr std::array<std::string_view, kCount> kNames = {"InvalidUsername",
                                                                  "UserNotFound"};
};
inline bool debug_fmt(base::Formatter& f, GetPublicKeyError e) {
  return f.debug_tuple(EndpointErrorInfo<GetPublicKeyError>::kNames[static_cast<std::size_t>(e)])
      .finish();
}

// The order here is repeated at the start of NewSubAccountError, but the two are separate types,
// each with its own endpoint_kind overload. A change to how a shared variant is reported has to be
// made in both.
enum class NewAccountError : std::uint8_t {
  UsernameTaken,
  PublicKeyTaken,
  InvalidUsername,
  FileIdTaken,
  Disabled,
  RateLimited
};
template <>
struct EndpointErrorInfo<NewAccountError> {
  static constexpr std::size_t kCount = 6;
  static constexpr std::array<std::string_view, kCount> kNames = {
      "UsernameTaken", "PublicKeyTaken", "InvalidUsername",
      "FileIdTaken",   "Disabled",       "RateLimited"};
};
inline bool debug_fmt(base::Formatter& f, NewAccountError e) {
  return f.debug_tuple(EndpointErrorInfo<NewAccountError>::kNames[static_cast<std::size_t>(e)])
      .finish();
}

// Indexes 0 to 5 match NewAccountError by name; 6 to 9 exist only for sub-accounts. A variant
// appended to NewAccountError would get index 6, which already means NotPremium here, so the two
// lists cannot stay aligned past that point.
enum class NewSubAccountError : std::uint8_t {
  UsernameTaken,
  PublicKeyTaken,
  InvalidUsername,
  FileIdTaken,
  Disabled,
  RateLimited,
  NotPremium,
  NotPermissioned,
  CounterIncorrect,
  RootInvalid
};
template <>
struct EndpointErrorInfo<NewSubAccountError> {
  static constexpr std::size_t kCount = 10;
  static constexpr std::array<std::string_view, kCount> kNames = {
      "UsernameTaken", "PublicKeyTaken", "InvalidUsername", "FileIdTaken",      "Disabled",
      "RateLimited",   "NotPremium",     "NotPermissioned", "CounterIncorrect", "RootInvalid"};
};
inline bool debug_fmt(base::Formatter& f, NewSubAccountError e) {
  return f.debug_tuple(EndpointErrorInfo<NewSubAccountError>::kNames[static_cast<std::size_t>(e)])
      .finish();
}

// No endpoint_kind overload takes this type, so ks_err_from_api_error does not accept a route that
// answers with it; the caller converts the error itself.
enum class StripeCheckoutError : std::uint8_t {
  AlreadyPremium,
  ExistingRequestPending,
  UserNotFound,
  NotPermissioned
};
template <>
struct EndpointErrorInfo<StripeCheckoutError> {
  static constexpr std::size_t kCount = 4;
  static constexpr std::array<std::string_view, kCount> kNames = {
      "AlreadyPremium", "ExistingRequestPending", "UserNotFound", "NotPermissioned"};
};
inline bool debug_fmt(base::Formatter& f, StripeCheckoutError e) {
  return f.debug_tuple(EndpointErrorInfo<StripeCheckoutError>::kNames[static_cast<std::size_t>(e)])
      .finish();
}

enum class StripeBillingPortalError : std::uint8_t {
  NotStripeCustomer,
  UserNotFound,
  NotPermissioned
};
template <>
struct EndpointErrorInfo<StripeBillingPortalError> {
  static constexpr std::size_t kCount = 3;
  static constexpr std::array<std::string_view, kCount> kNames = {
      "NotStripeCustomer", "UserNotFound", "NotPermissioned"};
};
inline bool debug_fmt(base::Formatter& f, StripeBillingPortalError e) {
  return f
      .debug_tuple(EndpointErrorInfo<StripeBillingPortalError>::kNames[static_cast<std::size_t>(e)])
      .finish();
}

// Shares several names with the other billing errors at other positions: ExistingRequestPending is
// 4 here and 1 in StripeCheckoutError, NotPermissioned is 6 here and 3 there.
enum class CancelSubscriptionError : std::uint8_t {
  NotPremium,
  AlreadyCanceled,
  UsageIsOverFreeTierDataCap,
  UserNotFound,
  ExistingRequestPending,
  CannotCancelForAppStore,
  NotPermissioned
};
template <>
struct EndpointErrorInfo<CancelSubscriptionError> {
  static constexpr std::size_t kCount = 7;
  static constexpr std::array<std::string_view, kCount> kNames = {
      "NotPremium",     "AlreadyCanceled",        "UsageIsOverFreeTierDataCap",
      "UserNotFound",   "ExistingRequestPending", "CannotCancelForAppStore",
      "NotPermissioned"};
};
inline bool debug_fmt(base::Formatter& f, CancelSubscriptionError e) {
  return f
      .debug_tuple(EndpointErrorInfo<CancelSubscriptionError>::kNames[static_cast<std::size_t>(e)])
      .finish();
}

enum class GetSubscriptionInfoError : std::uint8_t { UserNotFound, NotPermissioned };
template <>
struct EndpointErrorInfo<GetSubscriptionInfoError> {
  static constexpr std::size_t kCount = 2;
  static constexpr std::array<std::string_view, kCount> kNames = {"UserNotFound",
                                                                  "NotPermissioned"};
};
inline bool debug_fmt(base::Formatter& f, GetSubscriptionInfoError e) {
  return f
      .debug_tuple(EndpointErrorInfo<GetSubscriptionInfoError>::kNames[static_cast<std::size_t>(e)])
      .finish();
}

// Kept apart from UpsertError so that the index and name lookups have a plain value to work with.
// Validation is 10 and is singled out by value, not by being last, so later variants may be
// appended after it.
enum class UpsertErrorTag : std::uint8_t {
  OldVersionIncorrect,
  OldFileNotFound,
  OldVersionRequired,
  NotPermissioned,
  DiffMalformed,
  HmacModificationInvalid,
  SizeModificationInvalid,
  RootModificationInvalid,
  DeletedFileUpdated,
  UsageIsOverDataCap,
  Validation
};

// The one endpoint error with data: Validation carries the tree rule the upsert broke.
class UpsertError {
 public:
  using Tag = UpsertErrorTag;
  // The tags by name (`using enum` would do, but g++ 12 fails on it inside templates).
  static constexpr UpsertErrorTag OldVersionIncorrect = UpsertErrorTag::OldVersionIncorrect;
  static constexpr UpsertErrorTag OldFileNotFound = UpsertErrorTag::OldFileNotFound;
  static constexpr UpsertErrorTag OldVersionRequired = UpsertErrorTag::OldVersionRequired;
  static constexpr UpsertErrorTag NotPermissioned = UpsertErrorTag::NotPermissioned;
  static constexpr UpsertErrorTag DiffMalformed = UpsertErrorTag::DiffMalformed;
  static constexpr UpsertErrorTag HmacModificationInvalid = UpsertErrorTag::HmacModificationInvalid;
  static constexpr UpsertErrorTag SizeModificationInvalid = UpsertErrorTag::SizeModificationInvalid;
  static constexpr UpsertErrorTag RootModificationInvalid = UpsertErrorTag::RootModificationInvalid;
  static constexpr UpsertErrorTag DeletedFileUpdated = UpsertErrorTag::DeletedFileUpdated;
  static constexpr UpsertErrorTag UsageIsOverDataCap = UpsertErrorTag::UsageIsOverDataCap;
  static constexpr UpsertErrorTag Validation = UpsertErrorTag::Validation;

  // Being implicit, it lets a bare tag stand where an UpsertError is expected, as in
  // UpsertError::NotPermissioned. It leaves failure_ empty, so Validation is to be built with
  // validation() instead.
  UpsertError(Tag tag) : tag_(tag) {}  // NOLINT: implicit, like the plain enumerations
  // The public way to attach a failure: it goes through the private constructor, which sets the
  // tag and the payload in one step.
  static UpsertError validation(ValidationFailure f) { return UpsertError(std::move(f)); }

  Tag tag() const { return tag_; }
  // Validation's failure; nullptr for every other variant.
  const ValidationFailure* validation_failure() const { return failure_ ? &*failure_ : nullptr; }

  bool debug_fmt(base::Formatter& f) const;
  // Compares the payload as well as the tag, so two Validation errors with different broken rules
  // are unequal.
  bool operator==(const UpsertError&) const = default;
  // Compares the tag alone. For a bare tag this overload is an exact match and wins over
  // converting the tag to an UpsertError, so a comparison with Validation holds whichever failure
  // is carried.
  bool operator==(Tag t) const { return tag_ == t; }

 private:
  explicit UpsertError(ValidationFailure f) : tag_(Validation), failure_(std::move(f)) {}
  Tag tag_;
  // Filled only by the constructor that also sets the tag to Validation, so a value here implies
  // that tag.
  std::optional<ValidationFailure> failure_;
};

template <>
struct EndpointErrorInfo<UpsertError> {
  static constexpr std::size_t kCount = 11;
  static constexpr std::array<std::string_view, kCount> kNames = {"OldVersionIncorrect",
                                                                  "OldFileNotFound",
                                                                  "OldVersionRequired",
                                                                  "NotPermissioned",
                                                                  "DiffMalformed",
                                                                  "HmacModificationInvalid",
                                                                  "SizeModificationInvalid",
                                                                  "RootModificationInvalid",
                                                                  "DeletedFileUpdated",
                                                                  "UsageIsOverDataCap",
                                                                  "Validation"};
};

// Validation needs its failure read first; every other index is a plain variant.
template <>
inline std::optional<UpsertError> endpoint_error_from_index<UpsertError>(std::uint32_t i) {
  // Two different cases give nothing: an index of 11 or more is unknown, while 10 is known but
  // incomplete without its failure. A reader must handle 10 before calling this, or it will take a
  // valid answer for a bad index.
  if (i >= EndpointErrorInfo<UpsertError>::kCount ||
      i == static_cast<std::uint32_t>(UpsertError::Validation)) {
    return std::nullopt;
  }
  // The cast goes to the tag and the class is built from it. The general template could not do
  // this, since a plain integer does not convert to UpsertError.
  return UpsertError(static_cast<UpsertErrorTag>(i));
}

// Defined down here because it needs the specialization of EndpointErrorInfo for UpsertError,
// which itself comes after the class.
inline bool UpsertError::debug_fmt(base::Formatter& f) const {
  auto t = f.debug_tuple(EndpointErrorInfo<UpsertError>::kNames[static_cast<std::size_t>(tag_)]);
  // The payload becomes the tuple's one field, giving for example Validation(Cycle({...}));
  // without it the form is the bare tag name.
  if (failure_) t.field(*failure_);
  return t.finish();
}

}  // namespace ks::api
