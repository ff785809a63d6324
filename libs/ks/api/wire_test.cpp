/*
 * Checks the calls of wire.h that turn request envelopes and replies into JSON or binary bodies
 * and back. Fixed cases pin sizes, exact texts and failure messages, and a random round trip then
 * covers the routes in AllRoutes in both formats. Binary cases are written as hex and JSON cases
 * as plain text, so the tables convert a body according to its format before decoding it. Success
 * and failure are compared as one string: the debug form of the value, or the reader's message.
 */
#include "ks/api/wire.h"

#include <gtest/gtest.h>

#include "base/hex_test_support.h"

#include <string>
#include <tuple>

#include "ks/encoding/fixed_test_random.h"
#include "ks/model/secret_key.h"

namespace ks::api {
namespace {

using base::Bytes;

using base::test_support::hex;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The key is generated on the first call and kept for the rest of the run. Envelopes built
// separately therefore share it and can be compared byte for byte, but it differs between runs, so
// no expected text can spell it out.
const model::PublicKey& some_key() {
  static const model::PublicKey key = model::SecretKey::generate().public_key();
  return key;
}

// Wraps a request in an envelope whose other parts are fixed, so that body sizes depend on the
// request alone. The signature is filler and does not sign the value; these tests encode and
// decode without verifying it.
template <class T>
SignedRequestEnvelope<T> envelope_of(T value, std::int64_t timestamp = 1000) {
  SignedRequestEnvelope<T> e;
  e.signed_request.timestamped_value = {std::move(value), timestamp};
  // The parentheses matter: they make 64 bytes of 0x5a, where braces would make a list of two
  // bytes.
  e.signed_request.signature = Bytes(64, 0x5a);
  e.signed_request.public_key = some_key();
  e.client_version = "26.12.2";
  return e;
}

// The header value is lower case while the debug name is capitalised, so one cannot stand in for
// the other.
TEST(Wire, FormatNamesAndHeaders) {
  EXPECT_EQ(wire_format_header(WireFormat::Json), "json");
  EXPECT_EQ(wire_format_header(WireFormat::Bincode), "bincode");
  EXPECT_EQ(base::debug_string(WireFormat::Json), "Json");
  EXPECT_EQ(base::debug_string(WireFormat::Bincode), "Bincode");
  EXPECT_EQ(static_cast<int>(WireFormat::Json), 0);
  EXPECT_EQ(static_cast<int>(WireFormat::Bincode), 1);
}

TEST(Wire, BinaryEnvelopeSizes) {
  // 97 fixed bytes, a 64-byte signature and the 7-byte version, plus the request.
  EXPECT_EQ(encode_envelope(WireFormat::Bincode, envelope_of(EmptyRequest{})).size(), 168u);
  // The version number adds 8 bytes to the 168 of an empty request. Below, "abc" adds 11: an
  // 8-byte length and three characters.
  EXPECT_EQ(encode_envelope(WireFormat::Bincode, envelope_of(GetUpdatesRequestV2{42})).size(),
            176u);
  EXPECT_EQ(encode_envelope(WireFormat::Bincode, envelope_of(GetDocumentRequest{})).size(), 224u);
  EXPECT_EQ(
      encode_envelope(WireFormat::Bincode, envelope_of(GetPublicKeyRequest{"abc"})).size(),
      168u + 11u);
}

TEST(Wire, JsonEnvelopeText) {
  auto env = envelope_of(EmptyRequest{}, -5);
  // A short signature keeps the expected text readable and covers both ends of a byte's range, 0
  // and 255. The version below holds a quote and a newline, which must come out escaped.
  env.signed_request.signature = {1, 0, 255};
  env.client_version = "v\"1\n";
  // The key changes from run to run, so its JSON form is spliced into the expected text and its
  // length is checked separately.
  const std::string key = encoding::to_json(some_key());
  EXPECT_EQ(text_of(encode_envelope(WireFormat::Json, env)),
            R"({"signed_request":{"timestamped_value":{"value":{},"timestamp":-5},)"
            R"("signature":[1,0,255],"public_key":)" +
                key + R"(},"client_version":"v\"1\n"})");
  ASSERT_EQ(key.size(), 90u);  // 88 base64 characters in quotes

  // This is the largest 64-bit value, 2^64 - 1. It must appear digit for digit; a detour through a
  // double would round it.
  auto upd = envelope_of(GetUpdatesRequestV2{18446744073709551615u});
  EXPECT_NE(text_of(encode_envelope(WireFormat::Json, upd))
                .find(R"("value":{"since_metadata_version":18446744073709551615},"timestamp":1000)"),
            std::string::npos);
}

TEST(Wire, RequestsWithTheSameFieldsHaveTheSameBodies) {
  // "/get-public-key" and "/delete-sub-account" share one request record.
  static_assert(std::is_same_v<GetPublicKeyRoute::Request, DeleteSubAccountRoute::Request>);
  // The two envelopes are built independently, so equal bodies also show that encoding adds
  // nothing that varies from call to call.
  for (auto f : {WireFormat::Json, WireFormat::Bincode}) {
    auto a = encode_envelope(f, envelope_of(GetPublicKeyRequest{"abc"}));
    auto b = encode_envelope(f, envelope_of(GetPublicKeyRequest{"abc"}));
    EXPECT_EQ(a, b);
  }
}

TEST(Wire, RepliesInBothFormats) {
  struct Case {
    WireFormat format;
    std::string body;  // hex for the binary format, text for JSON
    std::string want;  // the debug form, or the failure text
  };
  using Usage = ReplyResult<GetUsageResponse, UserNotFoundError>;
  using Unit = ReplyResult<std::monostate, UpsertError>;
  // Whitespace may follow a JSON value, but the vertical tab \x0b is not JSON whitespace and
  // counts as trailing characters. In the case with a second object, the first value fills columns
  // 1 to 20 and a space takes 21, so the error is at column 22. An object with both Ok and Err is
  // refused although its first entry reads well.
  const Case usage_cases[] = {
      {WireFormat::Bincode, "01000000 00000000 00000000", "Err(Endpoint(UserNotFound))"},
      {WireFormat::Bincode, "01000000 04000000", "Err(InternalError)"},
      {WireFormat::Bincode, "01000000 00000000 01000000",
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {WireFormat::Bincode, "02000000", "invalid value: integer `2`, expected `Ok` or `Err`"},
      {WireFormat::Bincode, "010000", "io error: unexpected end of file"},
      {WireFormat::Json, R"({"Err":{"Endpoint":"UserNotFound"}})", "Err(Endpoint(UserNotFound))"},
      {WireFormat::Json, R"({"Err":"InvalidAuth"})", "Err(InvalidAuth)"},
      {WireFormat::Json, R"({"Err":{"InvalidAuth":null}})", "Err(InvalidAuth)"},
      {WireFormat::Json, "{\"Err\":\"BadRequest\"}\n", "Err(BadRequest)"},
      {WireFormat::Json, "{\"Err\":\"BadRequest\"}\n\r \t", "Err(BadRequest)"},
      {WireFormat::Json, "{\"Err\":\"BadRequest\"}\n\x0b",
       "trailing characters at line 2 column 1"},
      {WireFormat::Json, R"({"Err":"BadRequest"} {})", "trailing characters at line 1 column 22"},
      {WireFormat::Json, R"("Ok")",
       "invalid type: unit variant, expected newtype variant at line 1 column 4"},
      {WireFormat::Json, R"({"Ok":{"usages":[],"cap":7},"Err":"InvalidAuth"})",
       "expected value at line 1 column 27"},
  };
  for (const auto& c : usage_cases) {
    const Bytes body = c.format == WireFormat::Bincode ? hex(c.body) : base::to_bytes(c.body);
    auto r = decode_reply<GetUsageResponse, UserNotFoundError>(c.format, body);
    EXPECT_EQ(r ? base::debug_string(*r) : r.error().message, c.want) << c.body;
    // The value is compared after a second trip, not the bytes, because different bodies can mean
    // the same reply: "InvalidAuth" and {"InvalidAuth":null} both read as InvalidAuth.
    if (r) {
      auto again = decode_reply<GetUsageResponse, UserNotFoundError>(c.format,
                                                                     encode_reply(c.format, *r));
      EXPECT_EQ(again, r);
    }
  }
  // Here success carries no data: the binary form ends after the Ok index and ignores the ffff
  // behind it, while JSON still needs a null.
  const Case unit_cases[] = {
      {WireFormat::Bincode, "00000000", "Ok(())"},
      {WireFormat::Bincode, "00000000 ffff", "Ok(())"},
      {WireFormat::Bincode, "01000000 06000000",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {WireFormat::Bincode, "01000000 00000000 0b000000",
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {WireFormat::Json, R"({"Ok":null})", "Ok(())"},
  };
  for (const auto& c : unit_cases) {
    const Bytes body = c.format == WireFormat::Bincode ? hex(c.body) : base::to_bytes(c.body);
    auto r = decode_reply<std::monostate, UpsertError>(c.format, body);
    EXPECT_EQ(r ? base::debug_string(*r) : r.error().message, c.want) << c.body;
  }
  EXPECT_EQ(text_of(encode_reply(WireFormat::Json, Unit(std::monostate{}))), R"({"Ok":null})");
  // The expected bytes are index 1 for Err followed by index 4 for InternalError.
  EXPECT_EQ(base::to_hex(encode_reply(WireFormat::Bincode,
                                      Usage(std::unexpect, ServerErrorReplyTag::InternalError))),
            "0100000004000000");
  // A response record without fields is written as {}, unlike std::monostate above, which is
  // written as null. The two are not interchangeable in JSON.
  EXPECT_EQ(text_of(encode_reply(
                WireFormat::Json, ReplyResult<CancelSubscriptionResponse, CancelSubscriptionError>(
                                      CancelSubscriptionResponse{}))),
            R"({"Ok":{}})");
}

// Endpoint errors are read with the list of the route called: the same name stands at
// different indexes, and an unknown name or index is an error, never a default.
TEST(Wire, EndpointErrorsByRoute) {
  struct Case {
    WireFormat format;
    std::string body;
    std::string want;
  };
  // The route object is passed for its type alone, which selects the success type and the error
  // list used for reading.
  auto check = [](auto route, const Case& c) {
    using Route = decltype(route);
    const Bytes body = c.format == WireFormat::Bincode ? hex(c.body) : base::to_bytes(c.body);
    auto r = decode_route_reply<Route>(c.format, body);
    EXPECT_EQ(r ? base::debug_string(*r) : r.error().message, c.want) << Route::kPath << " " << c.body;
  };
  // GetDocumentRoute has three endpoint errors, so index 2 is the last valid one and 3 must fail.
  check(GetDocumentRoute{}, {WireFormat::Bincode, "01000000 00000000 02000000",
                             "Err(Endpoint(BandwidthExceeded))"});
  check(GetDocumentRoute{}, {WireFormat::Bincode, "01000000 00000000 03000000",
                             "invalid value: integer `3`, expected variant index 0 <= i < 3"});
  // NotPermissioned is index 6 for this route and index 1 for GetSubscriptionInfoRoute below.
  // Reading with another route's list could yield a wrong but plausible name without any failure.
  check(CancelSubscriptionRoute{}, {WireFormat::Bincode, "01000000 00000000 06000000",
                                    "Err(Endpoint(NotPermissioned))"});
  check(GetSubscriptionInfoRoute{}, {WireFormat::Bincode, "01000000 00000000 01000000",
                                     "Err(Endpoint(NotPermissioned))"});
  check(GetUsageRoute{}, {WireFormat::Json, R"({"Err":{"Endpoint":{"UserNotFound":null}}})",
                          "Err(Endpoint(UserNotFound))"});
  // Variant names are case-sensitive. Column 33 is the closing quote of the misspelt name, so the
  // error is raised once the whole string has been read.
  check(GetUsageRoute{},
        {WireFormat::Json, R"({"Err":{"Endpoint":"userNotFound"}})",
         "unknown variant `userNotFound`, expected `UserNotFound` at line 1 column 33"});
  check(GetUsageRoute{}, {WireFormat::Json, R"({"Err":{"InvalidAuth":{}}})",
                          "invalid type: map, expected unit at line 1 column 22"});
  // Endpoint and, below, Validation carry a value, so their bare names are refused, while
  // InvalidAuth has none and may stand alone.
  check(GetUsageRoute{}, {WireFormat::Json, R"({"Err":"Endpoint"})",
                          "invalid type: unit variant, expected newtype variant at line 1 column 17"});
  check(UpsertRoute{}, {WireFormat::Json, R"({"Err":{"Endpoint":"Validation"}})",
                        "invalid type: unit variant, expected newtype variant at line 1 column 31"});
  // The JSON fields are given in the reverse of their debug order to show that they are matched by
  // name and not by position.
  check(UpsertRoute{},
        {WireFormat::Json,
         R"({"Err":{"Endpoint":{"Validation":{"SharedLink":{"shared_ancestor":)"
         R"("00000000-0000-0000-0000-000000000002","link":"00000000-0000-0000-0000-000000000001"}}}}})",
         "Err(Endpoint(Validation(SharedLink { link: 00000000-0000-0000-0000-000000000001, "
         "shared_ancestor: 00000000-0000-0000-0000-000000000002 })))"});
  // After Err and Endpoint, index 10 selects Validation and index 0 selects Orphan. The id then
  // comes with an 8-byte length of 16 ahead of its 16 bytes.
  check(UpsertRoute{},
        {WireFormat::Bincode,
         "01000000 00000000 0a000000 00000000 1000000000000000 000102030405060708090a0b0c0d0e0f",
         "Err(Endpoint(Validation(Orphan(00010203-0405-0607-0809-0a0b0c0d0e0f))))"});
  check(UpsertRoute{}, {WireFormat::Bincode, "01000000 00000000 0a000000 10000000",
                        "invalid value: integer `16`, expected variant index 0 <= i < 16"});
}

// Takes random envelopes and replies of one route through both formats. A failed ASSERT ends the
// work for this route, and the caller goes on with the next.
template <class Route>
void round_trip_route(encoding::testing::RandomValues& rnd) {
  using Request = typename Route::Request;
  using Reply = RouteReply<Route>;
  for (int i = 0; i < 12; ++i) {
    for (auto f : {WireFormat::Json, WireFormat::Bincode}) {
      // Fresh values are drawn inside the format loop, so JSON and binary are tested on different
      // data and are not compared with each other.
      auto env = rnd.make<SignedRequestEnvelope<Request>>();
      const Bytes body = encode_envelope(f, env);
      auto back = decode_envelope<Request>(f, body);
      ASSERT_TRUE(back.has_value()) << Route::kPath << " " << back.error().message;
      EXPECT_EQ(encode_envelope(f, *back), body) << Route::kPath;

      Reply reply;
      switch (rnd.below(3)) {
        case 0:
          reply = Reply(rnd.make<typename Route::Response>());
          break;
        case 1: {
          using E = typename Route::Error;
          const auto k = static_cast<std::uint32_t>(rnd.below(EndpointErrorInfo<E>::kCount));
          if constexpr (std::is_same_v<E, UpsertError>) {
            // Index 10 is Validation, which must be built with a failure as its payload; the
            // remaining indexes convert directly to a tag.
            reply = Reply(std::unexpect,
                          ServerErrorReply<E>::endpoint(
                              k == 10 ? UpsertError::validation(ValidationFailure::shared_link(
                                            rnd.make<base::Uuid>(), rnd.make<base::Uuid>()))
                                      : UpsertError(static_cast<UpsertErrorTag>(k))));
          } else {
            reply = Reply(std::unexpect, ServerErrorReply<E>::endpoint(static_cast<E>(k)));
          }
          break;
        }
        default:
          // The result lies between 1 and 5; 0 is Endpoint, which the case above builds with its
          // error.
          reply = Reply(std::unexpect, static_cast<ServerErrorReplyTag>(1 + rnd.below(5)));
      }
      const Bytes reply_body = encode_reply(f, reply);
      auto got = decode_route_reply<Route>(f, reply_body);
      ASSERT_TRUE(got.has_value()) << Route::kPath << " " << got.error().message;
      // Matching bytes show that the reply survives re-encoding, and the debug comparison with the
      // original also exposes a field that writing would lose.
      EXPECT_EQ(encode_reply(f, *got), reply_body) << Route::kPath;
      EXPECT_EQ(base::debug_string(*got), base::debug_string(reply)) << Route::kPath;
    }
  }
}

TEST(Wire, EveryRouteRoundTripsInBothFormats) {
  encoding::testing::RandomValues rnd(23);
  // Taking the routes by value makes decltype give the plain route type that the template needs.
  // The comma fold runs them from left to right on one shared generator, so the values drawn
  // depend on the order of AllRoutes.
  std::apply([&](auto... route) { (round_trip_route<decltype(route)>(rnd), ...); }, AllRoutes{});
}

}  // namespace
}  // namespace ks::api
