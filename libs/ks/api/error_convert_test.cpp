/*
 * Pins down how request failures become core errors, route by route. One helper runs the failures
 * that mean the same everywhere, another walks a table with a row for each endpoint error of a
 * route, where an empty kind stands for Unexpected. The remaining tests fix the printed forms that
 * Unexpected messages are made of, and the variant indexes and names those forms and the wire
 * depend on.
 */
#include "ks/api/error_convert.h"

#include <gtest/gtest.h>

namespace ks::api {
namespace {

// Every route's answer to the failures that do not depend on the route.
template <Route R>
void expect_common_conversions() {
  using E = RouteErrorT<R>;
  using RE = RequestError<E>;
  // Printed with most checks, since the helper's line numbers alone do not tell which route
  // failed.
  const auto path = route_path(R);
  EXPECT_EQ(ks_err_from_api_error<R>(RE::ClientUpdateRequired).user_text(),
            "You must update your Kestrelle to do that")
      << path;
  EXPECT_EQ(ks_err_from_api_error<R>(RE::send_failed("dns")).kind(), KsErrKind::ServerUnreachable)
      << path;
  // An empty detail makes no difference: the text of a failed send is dropped in the conversion.
  EXPECT_EQ(ks_err_from_api_error<R>(RE::send_failed("")).kind(), KsErrKind::ServerUnreachable);
  struct Case {
    RE err;
    std::string text;
  };
  // Failures that become Unexpected, each with its printed form. Text details are quoted and
  // escaped on the way: the detail deserialize: "a" prints with a backslash before each inner
  // quote, and the C++ literal then escapes both again.
  const Case unexpected[] = {
      {RE::InvalidAuth, "InvalidAuth"},
      {RE::ExpiredAuth, "ExpiredAuth"},
      {RE::InternalError, "InternalError"},
      {RE::BadRequest, "BadRequest"},
      {RE::serialize("serialize: x"), "Serialize(\"serialize: x\")"},
      {RE::receive_failed("reset"), "ReceiveFailed(\"reset\")"},
      {RE::deserialize("deserialize: \"a\""), "Deserialize(\"deserialize: \\\"a\\\"\")"},
  };
  for (const auto& c : unexpected) {
    KsErr e = ks_err_from_api_error<R>(c.err);
    // The kind carries the text, so this compares the message and not just that the error is
    // Unexpected.
    EXPECT_EQ(e.kind(), KsErrKind::unexpected(c.text)) << path;
    EXPECT_EQ(e.user_text(), "Unexpected error: " + c.text) << path;
    // The conversion goes through ks_err_from_kind, which attaches a backtrace.
    EXPECT_NE(e.backtrace(), nullptr);
  }
}

// Lists the routes by hand, since they are template arguments. A route whose error type has no
// endpoint_kind overload would not compile here.
TEST(ApiErrorConversion, CommonFailuresOfEveryRoute) {
  expect_common_conversions<Route::NewAccountV2>();
  expect_common_conversions<Route::NewSubAccount>();
  expect_common_conversions<Route::ListSubAccounts>();
  expect_common_conversions<Route::DeleteSubAccount>();
  expect_common_conversions<Route::GetPublicKey>();
  expect_common_conversions<Route::GetUsername>();
  expect_common_conversions<Route::GetFileIds>();
  expect_common_conversions<Route::GetUpdatesV2>();
  expect_common_conversions<Route::GetDocument>();
  expect_common_conversions<Route::UpsertFileMetadataV2>();
  expect_common_conversions<Route::ChangeDocumentContentV2>();
  expect_common_conversions<Route::GetUsage>();
}

// Each endpoint error of a route: its kind, or Unexpected with `Endpoint(<name>)`.
template <Route R>
void expect_endpoint_table(std::vector<std::pair<RouteErrorT<R>, std::optional<KsErrTag>>> rows) {
  using E = RouteErrorT<R>;
  // Forces the table to grow with the enumeration: once a variant is appended and kCount raised,
  // the test fails until a row says what becomes of it.
  ASSERT_EQ(rows.size(), EndpointErrorInfo<E>::kCount) << route_path(R);
  for (const auto& [e, tag] : rows) {
    KsErr err = ks_err_from_api_error<R>(RequestError<E>::endpoint(e));
    // Builds the expected text from the error's own form, so a payload is included: a Validation
    // row expects Endpoint(Validation(...)).
    const std::string form = "Endpoint(" + base::debug_string(e) + ")";
    if (tag) {
      EXPECT_EQ(err.kind(), KsErrKind(*tag)) << route_path(R) << " " << form;
    } else {
      EXPECT_EQ(err.kind(), KsErrKind::unexpected(form)) << route_path(R);
    }
  }
}

TEST(ApiErrorConversion, EndpointErrorsByRoute) {
  using K = KsErrTag;
  using NA = NewAccountError;
  // An empty pair of braces in the second column is an empty optional, so that row expects
  // Unexpected.
  expect_endpoint_table<Route::NewAccountV2>({{NA::UsernameTaken, K::UsernameTaken},
                                              {NA::PublicKeyTaken, {}},
                                              {NA::InvalidUsername, K::UsernameInvalid},
                                              {NA::FileIdTaken, {}},
                                              {NA::Disabled, K::ServerDisabled},
                                              {NA::RateLimited, {}}});
  using NS = NewSubAccountError;
  // Six rows repeat the account table; the other four cover the errors that only sub-accounts
  // have.
  expect_endpoint_table<Route::NewSubAccount>({{NS::UsernameTaken, K::UsernameTaken},
                                               {NS::PublicKeyTaken, {}},
                                               {NS::InvalidUsername, K::UsernameInvalid},
                                               {NS::FileIdTaken, {}},
                                               {NS::Disabled, K::ServerDisabled},
                                               {NS::RateLimited, {}},
                                               {NS::NotPremium, K::NotPremium},
                                               {NS::NotPermissioned, K::InsufficientPermission},
                                               {NS::CounterIncorrect, K::TryAgain},
                                               {NS::RootInvalid, {}}});
  // One answer on six routes with three outcomes: two routes give it a kind of their own, and the
  // other four leave it Unexpected.
  const auto unf = UserNotFoundError::UserNotFound;
  expect_endpoint_table<Route::ListSubAccounts>({{unf, {}}});
  expect_endpoint_table<Route::DeleteSubAccount>({{unf, K::UsernameNotFound}});
  expect_endpoint_table<Route::GetUsername>({{unf, K::AccountNonexistent}});
  expect_endpoint_table<Route::GetFileIds>({{unf, {}}});
  expect_endpoint_table<Route::GetUpdatesV2>({{unf, {}}});
  expect_endpoint_table<Route::GetUsage>({{unf, {}}});
  expect_endpoint_table<Route::GetPublicKey>(
      {{GetPublicKeyError::InvalidUsername, {}},
       {GetPublicKeyError::UserNotFound, K::AccountNonexistent}});
  using GD = GetDocumentError;
  expect_endpoint_table<Route::GetDocument>({{GD::DocumentNotFound, K::FileNonexistent},
                                             {GD::NotPermissioned, K::InsufficientPermission},
                                             {GD::BandwidthExceeded, {}}});
  using CD = ChangeDocError;
  // Only the data cap has a kind. Even NotPermissioned stays Unexpected here, although reading a
  // document maps the same name to InsufficientPermission.
  expect_endpoint_table<Route::ChangeDocumentContentV2>(
      {{CD::HmacMissing, {}},
       {CD::NewSizeIncorrect, {}},
       {CD::DocumentNotFound, {}},
       {CD::DocumentDeleted, {}},
       {CD::NotPermissioned, {}},
       {CD::OldVersionIncorrect, {}},
       {CD::DiffMalformed, {}},
       {CD::UsageIsOverDataCap, K::UsageIsOverDataCap}});
  using U = UpsertError;
  const base::Uuid id = base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  // The plain rows convert from tags. The last one is built with validation(), because a real
  // Validation answer carries a failure and its printed form must include it.
  expect_endpoint_table<Route::UpsertFileMetadataV2>(
      {{U::OldVersionIncorrect, {}},
       {U::OldFileNotFound, {}},
       {U::OldVersionRequired, {}},
       {U::NotPermissioned, {}},
       {U::DiffMalformed, {}},
       {U::HmacModificationInvalid, {}},
       {U::SizeModificationInvalid, {}},
       {U::RootModificationInvalid, {}},
       {U::DeletedFileUpdated, {}},
       {U::UsageIsOverDataCap, K::UsageIsOverDataCap},
       {U::validation(ValidationFailure::orphan(id)), {}}});
}

// Spells out full messages as literals, whereas the tables derive their expected text from
// debug_string and would follow a change in it.
TEST(ApiErrorConversion, SpecialCases) {
  EXPECT_EQ(ks_err_from_api_error<Route::NewAccountV2>(
                RequestError<NewAccountError>::endpoint(NewAccountError::RateLimited))
                .user_text(),
            "Unexpected error: Endpoint(RateLimited)");
  EXPECT_EQ(ks_err_from_api_error<Route::GetDocument>(
                RequestError<GetDocumentError>::endpoint(GetDocumentError::BandwidthExceeded))
                .user_text(),
            "Unexpected error: Endpoint(BandwidthExceeded)");
  // Follows a payload through each layer: the failure's fields sit inside Validation, inside
  // Endpoint, inside the Unexpected kind.
  const base::Uuid a = base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  EXPECT_EQ(ks_err_from_api_error<Route::UpsertFileMetadataV2>(
                RequestError<UpsertError>::endpoint(
                    UpsertError::validation(ValidationFailure::shared_link(a, a))))
                .kind(),
            KsErrKind::unexpected("Endpoint(Validation(SharedLink { link: " + a.to_string() +
                                  ", shared_ancestor: " + a.to_string() + " }))"));
}

TEST(RequestError, DiagnosticForms) {
  using RE = RequestError<UserNotFoundError>;
  EXPECT_EQ(base::debug_string(RE::endpoint(UserNotFoundError::UserNotFound)),
            "Endpoint(UserNotFound)");
  EXPECT_EQ(base::debug_string(RE(RE::InvalidAuth)), "InvalidAuth");
  // The quotes within the detail are escaped, so the outer quotes still mark where the detail
  // ends.
  EXPECT_EQ(base::debug_string(RE::send_failed("no \"route\"")),
            "SendFailed(\"no \\\"route\\\"\")");

  // Sign carries the KsErr form, backtrace lines included.
  KsErr inner = ks_err_from_kind(KsErrKind::AccountNonexistent);
  // Taken before inner is moved into the request error below.
  const std::string inner_form = base::debug_string(inner);
  // Makes sure that the form spans several lines, so the next check really covers the backtrace.
  ASSERT_NE(inner_form.find('\n'), std::string::npos);
  EXPECT_EQ(base::debug_string(RE::sign(std::move(inner))), "Sign(" + inner_form + ")");
  // Built directly with no backtrace, the error prints as its kind alone, on one line.
  EXPECT_EQ(base::debug_string(RE::sign(KsErr(KsErrKind::AccountNonexistent, std::nullopt))),
            "Sign(AccountNonexistent)");

  const base::Uuid a = base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();
  // The ids of a cycle print as a set, in braces within the parentheses.
  EXPECT_EQ(base::debug_string(RequestError<UpsertError>::endpoint(
                UpsertError::validation(ValidationFailure::cycle({a})))),
            "Endpoint(Validation(Cycle({" + a.to_string() + "})))");
}

// Guards the numbering that the wire relies on: a variant inserted in the middle would move the
// names and indexes checked here.
TEST(EndpointErrors, VariantOrderAndIndexes) {
  EXPECT_EQ(EndpointErrorInfo<UpsertError>::kCount, 11u);
  EXPECT_EQ(EndpointErrorInfo<UserNotFoundError>::kCount, 1u);
  EXPECT_EQ(EndpointErrorInfo<NewSubAccountError>::kNames[9], "RootInvalid");
  EXPECT_EQ(EndpointErrorInfo<CancelSubscriptionError>::kNames[5], "CannotCancelForAppStore");
  EXPECT_EQ(endpoint_error_from_index<GetDocumentError>(2), GetDocumentError::BandwidthExceeded);
  // The first index past the end: GetDocumentError has three variants, 0 to 2.
  EXPECT_EQ(endpoint_error_from_index<GetDocumentError>(3), std::nullopt);
  EXPECT_EQ(endpoint_error_from_index<UpsertError>(9),
            UpsertError(UpsertError::UsageIsOverDataCap));
  // In range, since there are 11 variants, but refused because index 10 is Validation and its
  // failure has not been read.
  EXPECT_EQ(endpoint_error_from_index<UpsertError>(10), std::nullopt);
  // Casts the indexes 0 to 11 to routes and checks that each has a path starting with a slash.
  for (std::size_t i = 0; i < 12; ++i)
    EXPECT_TRUE(route_path(static_cast<Route>(i)).starts_with("/"));
  EXPECT_EQ(route_path(Route::NewAccountV2), "/new-account-v2");
  EXPECT_EQ(route_path(Route::GetUsage), "/get-usage");
}

}  // namespace
}  // namespace ks::api
