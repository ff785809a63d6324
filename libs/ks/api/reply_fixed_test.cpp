/*
 * Checks the binary form of server replies in two ways: hand-written hex bodies pin how success,
 * server errors and damaged input are read, and random replies are written and read back for the
 * routes in api::AllRoutes. A decode gives two nested results: the outer one tells whether the
 * bytes could be read, the inner one whether the server answered Ok or Err. Integers are
 * little-endian, so a body starting with 00000000 is an Ok and one starting with 01000000 is an
 * Err.
 */
#include "ks/api/reply_fixed.h"

#include <gtest/gtest.h>

#include "base/hex_test_support.h"

#include "ks/api/messages_routes.h"
#include "ks/encoding/fixed_test_random.h"
#include "ks/model/key_test_support.h"

namespace ks::encoding {
namespace {

using ks::model::test_support::uuid_of;

using base::Bytes;

using base::test_support::hex;


// Gives the reader's message for a body that is expected to fail. A body that decodes after all
// yields "decoded", which matches none of the expected messages, so the caller's comparison still
// reports it.
template <class Route>
std::string failure_text(std::string_view body) {
  auto r = decode_reply_fixed<Route>(hex(body));
  if (r) return "decoded";
  return r.error().text();
}

TEST(FixedReply, SuccessWithoutDataIgnoresWhatFollows) {
  // The route arrives as a std::type_identity argument, so it can be deduced without a route
  // object. A failed ASSERT leaves just this call of the lambda, and the remaining routes are
  // still checked.
  auto check = []<class Route>(std::type_identity<Route>) {
    // The second body has five more bytes after the Ok index. With no data to read, the reader
    // must stop after four bytes and accept both.
    for (std::string_view body : {"00000000", "00000000 ffffffff01"}) {
      auto r = decode_reply_fixed<Route>(hex(body));
      ASSERT_TRUE(r.has_value()) << Route::kPath;
      EXPECT_TRUE(r->has_value()) << Route::kPath;
    }
  };
  check(std::type_identity<api::UpsertRoute>{});
  check(std::type_identity<api::ChangeDocRoute>{});
  check(std::type_identity<api::NewSubAccountRoute>{});
  check(std::type_identity<api::DeleteSubAccountRoute>{});
  check(std::type_identity<api::UpsertDebugInfoRoute>{});
  check(std::type_identity<api::CancelSubscriptionRoute>{});
}

TEST(FixedReply, FramingFailuresHaveTheirTexts) {
  // The bad variant indexes are the first ones past their lists, such as 6 for the error reply, 11
  // for UpsertError and 16 for its validation failures. Input that ends inside an integer reports
  // an unexpected end of file, while a string that claims 9 bytes and has 2 reports an io error
  // with empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {failure_text<api::UpsertRoute>("02000000"),
       "invalid value: integer `2`, expected `Ok` or `Err`"},
      {failure_text<api::UpsertRoute>("000000"), "io error: unexpected end of file"},
      {failure_text<api::UpsertRoute>("01000000 0600"), "io error: unexpected end of file"},
      {failure_text<api::GetUsageRoute>("01000000 06000000"),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {failure_text<api::GetUsageRoute>("01000000 00000000 01000000"),
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {failure_text<api::UpsertRoute>("01000000 00000000 0b000000"),
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {failure_text<api::UpsertRoute>("01000000 00000000 0a000000 10000000"),
       "invalid value: integer `16`, expected variant index 0 <= i < 16"},
      {failure_text<api::ListSubAccountsRoute>("00000000 0000000000000000 0300"),
       "io error: unexpected end of file"},
      {failure_text<api::GetUsernameRoute>("00000000 0900000000000000 6162"), "io error: "},
      {failure_text<api::GetSubscriptionInfoRoute>("00000000 02"),
       "tag for enum is not valid, found 2"},
      {failure_text<api::GetSubscriptionInfoRoute>("00000000 01 03000000"),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {failure_text<api::GetSubscriptionInfoRoute>("00000000 01 01000000 04000000"),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(FixedReply, ServerErrorsReadAsTheirVariants) {
  // Index 0, the endpoint error, is left out because a further value follows it; these five end
  // with their index.
  const std::vector<std::pair<std::string, api::ServerErrorReplyTag>> plain = {
      {"01000000", api::ServerErrorReplyTag::ClientUpdateRequired},
      {"02000000", api::ServerErrorReplyTag::InvalidAuth},
      {"03000000", api::ServerErrorReplyTag::ExpiredAuth},
      {"04000000", api::ServerErrorReplyTag::InternalError},
      {"05000000", api::ServerErrorReplyTag::BadRequest},
  };
  for (const auto& [index, tag] : plain) {
    // The ff byte comes after the complete value and must go unread.
    auto r = decode_reply_fixed<api::GetDocumentRoute>(hex("01000000" + index + "ff"));
    ASSERT_TRUE(r.has_value()) << index;
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().tag(), tag);
    EXPECT_EQ(r->error().endpoint_error(), nullptr);
    // The cast relies on both enums numbering these members alike: InvalidAuth is 2 in the body
    // and 2 in api::RequestErrorTag.
    EXPECT_EQ(r->error().to_request_error().tag(), static_cast<api::RequestErrorTag>(tag));
  }

  auto user = decode_reply_fixed<api::GetUsageRoute>(hex("01000000 00000000 00000000"));
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(base::debug_string(*user), "Err(Endpoint(UserNotFound))");
  EXPECT_EQ(base::debug_string(user->error().to_request_error()), "Endpoint(UserNotFound)");

  // Four indexes lead to the payload: 1 for Err, 0 for Endpoint, 10 for Validation and 8 for
  // SharedLink. The link's id must be appended before the shared ancestor's, since the binary form
  // has no field names to tell them apart.
  Bytes validation = hex("01000000 00000000 0a000000 08000000");
  for (std::uint8_t k : {1, 2}) {
    auto id = encode_fixed(uuid_of(k));
    validation.insert(validation.end(), id.begin(), id.end());
  }
  auto upsert = decode_reply_fixed<api::UpsertRoute>(validation);
  ASSERT_TRUE(upsert.has_value()) << upsert.error().text();
  ASSERT_FALSE(upsert->has_value());
  const api::UpsertError* e = upsert->error().endpoint_error();
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->validation_failure(), nullptr);
  EXPECT_EQ(*e->validation_failure(), ValidationFailure::shared_link(uuid_of(1), uuid_of(2)));

  auto ok = decode_reply_fixed<api::UpsertRoute>(hex("00000000"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(base::debug_string(*ok), "Ok(())");
}

TEST(FixedReply, FileIdSetsKeepEachIdOnce) {
  // The count covers entries in the body, not distinct ids: 9, 1 and 9 make three entries, and the
  // set keeps 1 and 9.
  Bytes body = hex("00000000 0300000000000000");
  for (std::uint8_t k : {9, 1, 9}) {
    auto id = encode_fixed(uuid_of(k));
    body.insert(body.end(), id.begin(), id.end());
  }
  auto r = decode_reply_fixed<api::GetFileIdsRoute>(body);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->ids, (std::set<base::Uuid>{uuid_of(1), uuid_of(9)}));
}

// An endpoint error of any route, variant chosen at random.
template <class E>
E random_endpoint_error(testing::RandomValues& rnd) {
  const auto i = static_cast<std::uint32_t>(rnd.below(api::EndpointErrorInfo<E>::kCount));
  if constexpr (std::is_same_v<E, api::UpsertError>) {
    // Validation carries a failure, so it is built by its own factory; the other variants need
    // just their tag.
    if (i == static_cast<std::uint32_t>(api::UpsertError::Validation)) {
      return api::UpsertError::validation(ValidationFailure::cycle({rnd.make<base::Uuid>()}));
    }
    return api::UpsertError(static_cast<api::UpsertErrorTag>(i));
  } else {
    return static_cast<E>(i);
  }
}

template <class Route>
void round_trip_route(testing::RandomValues& rnd) {
  using Reply = api::RouteReply<Route>;
  for (int i = 0; i < 20; ++i) {
    Reply reply;
    switch (rnd.below(3)) {
      case 0:
        reply = Reply(rnd.make<typename Route::Response>());
        break;
      case 1:
        reply = Reply(std::unexpect, api::ServerErrorReply<typename Route::Error>::endpoint(
                                         random_endpoint_error<typename Route::Error>(rnd)));
        break;
      default:
        // Adding 1 moves the range 0 to 4 up to 1 to 5, which skips Endpoint, the one variant that
        // needs a value.
        reply = Reply(std::unexpect, static_cast<api::ServerErrorReplyTag>(1 + rnd.below(5)));
    }
    Bytes body = encode_reply_fixed(reply);
    // Equal capacity and size show that the buffer was allocated at its exact length, without
    // slack from growing.
    EXPECT_EQ(body.capacity(), body.size());
    auto back = decode_reply_fixed<Route>(body);
    ASSERT_TRUE(back.has_value()) << Route::kPath << " " << back.error().text();
    // Equal bytes alone would miss a field that the writer drops, because both bodies would lack
    // it. The debug text compares the result with the original reply and catches that.
    EXPECT_EQ(base::to_hex(encode_reply_fixed(*back)), base::to_hex(body)) << Route::kPath;
    EXPECT_EQ(base::debug_string(*back), base::debug_string(reply)) << Route::kPath;
  }
}

TEST(FixedReply, EveryRouteRoundTrips) {
  // One generator with a fixed start serves all the routes in turn, so adding or moving a route
  // changes the values drawn for those after it.
  testing::RandomValues rnd(17);
  std::apply([&](auto... route) { (round_trip_route<decltype(route)>(rnd), ...); },
             api::AllRoutes{});
}

}  // namespace
}  // namespace ks::encoding
