/*
 * Exercises the request layer end to end: a client with a fixed clock signs and sends requests
 * over the curl transport to a loopback peer, which plays back scripted replies and records what
 * it received. The tests then look at both sides, the recorded method, target, headers and body,
 * and the result or error handed to the caller. Replies are mostly built with the api's own
 * encoder, so a reply must be scripted on the peer before the call that is to receive it. The last
 * tests need no peer and check the default client, duration text and the plain http warning.
 */
#include "ks/net/request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "ks/api/error_convert.h"
#include "ks/encoding/fixed.h"
#include "ks/model/secret_key.h"
#include "ks/net/curl_transport.h"
#include "ks/net/endpoints.h"
#include "ks/net/loopback_peer.h"

namespace ks::net {
namespace {

using api::RequestErrorTag;
using api::WireFormat;
using net::testing::LoopbackPeer;
using net::testing::PeerReply;

// A constant clock reading lets a test compare the timestamp inside a signed request exactly.
constexpr std::int64_t kFixedTime = 1700000000123;

// Callers pass settings only when a test depends on them, as the stalled server test does with its
// low-speed time; the others take the defaults.
core::NetworkClient test_client(CurlSettings settings = {}) {
  // A proxy from the environment must not stand between the tests and their loopback peer.
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  core::NetworkClient c;
  c.http = new_curl_transport(settings);
  c.client_type = core::ClientType::Cli;
  c.clock_fn = [] { return kFixedTime; };
  return c;
}

// Each call generates a new key, so a test that checks a signature or public key must keep the
// account it sent with.
model::Account account_at(std::string url) {
  return model::Account{"", std::move(url), model::SecretKey::generate()};
}

base::Bytes bytes_of(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// Call sites name Route explicitly: that fixes the parameter type, so a plain response value such
// as GetUsernameResponse can convert to the route's reply.
template <class Route>
base::Bytes reply_bytes(WireFormat f, const api::RouteReply<Route>& r) {
  return api::encode_reply(f, r);
}

// Every route: its method and path, the envelope as the body whatever the method, the four
// client headers in their order after whatever HTTP itself needs, and none of curl's defaults
// for a body.
TEST(Request, EveryRouteSendsItsMethodPathBodyAndTheClientHeadersInOrder) {
  LoopbackPeer peer;
  const auto client = test_client();
  const auto account = account_at(peer.url());
  int gets = 0, posts = 0, puts = 0, deletes = 0;
  // Unpacks the AllRoutes tuple into one call of `one` per route. The comma fold runs them left to
  // right, each finished before the next begins, so the reply scripted for a route is the one its
  // own request gets.
  std::apply(
      [&](auto... route) {
        // The route object only carries its type, which the lambda deduces. A failed ASSERT leaves
        // this lambda, not the test, so the remaining routes still run.
        auto one = [&]<class Route>(Route) {
          // An InternalError reply fits all the routes alike, so no response value has to be made
          // up for each one.
          peer.script(PeerReply::ok(reply_bytes<Route>(
              WireFormat::Bincode,
              api::RouteReply<Route>(std::unexpect, api::ServerErrorReplyTag::InternalError))));
          auto r = request<Route>(client, account, typename Route::Request{});
          ASSERT_FALSE(r) << Route::kPath;
          EXPECT_EQ(r.error().tag(), RequestErrorTag::InternalError) << Route::kPath;
          const auto seen = peer.requests().back();
          EXPECT_EQ(seen.method, base::debug_string(Route::kMethod)) << Route::kPath;
          EXPECT_EQ(seen.target, Route::kPath);
          // Holds for GET routes too: the signed envelope travels in the body, not in the URL.
          EXPECT_FALSE(seen.body.empty()) << Route::kPath;
          EXPECT_EQ(seen.header("Content-Length"), std::to_string(seen.body.size()));
          EXPECT_FALSE(seen.has_header("Content-Type")) << Route::kPath;
          EXPECT_FALSE(seen.has_header("Expect")) << Route::kPath;
          // Everything but what HTTP itself needs is ours, and in our order; nothing else.
          std::vector<std::string> names;
          for (const auto& [n, v] : seen.headers) names.push_back(n);
          // Comparing the full list of names catches an extra header, a missing one and a changed
          // order in one check.
          const std::vector<std::string> want_names = {"Host",           "Accept-Version",
                                                       "X-Kestrelle-Wire-Format", "X-Kestrelle-OS",
                                                       "X-Kestrelle-Client",      "Content-Length"};
          EXPECT_EQ(names, want_names) << Route::kPath;
          // Host and Content-Length are left out here because their values change with the peer's
          // address and the body; the remaining values are the same for each route.
          std::vector<std::pair<std::string, std::string>> ours;
          for (const auto& [n, v] : seen.headers) {
            if (n != "Host" && n != "Content-Length") ours.emplace_back(n, v);
          }
          const std::vector<std::pair<std::string, std::string>> want = {
              {"Accept-Version", "26.12.2"},
              {"X-Kestrelle-Wire-Format", "bincode"},
              {"X-Kestrelle-OS", "linux"},
              {"X-Kestrelle-Client", "cli"}};
          EXPECT_EQ(ours, want) << Route::kPath;
          switch (Route::kMethod) {
            case api::HttpMethod::Get: ++gets; break;
            case api::HttpMethod::Post: ++posts; break;
            case api::HttpMethod::Put: ++puts; break;
            case api::HttpMethod::Delete: ++deletes; break;
          }
        };
        (one(route), ...);
      },
      api::AllRoutes{});
  // 8 + 6 + 1 + 2 = 17, so a route added to AllRoutes or moved to another method needs both lines
  // changed.
  EXPECT_EQ(peer.requests().size(), 17u);
  EXPECT_EQ(std::tuple(gets, posts, puts, deletes), std::tuple(8, 6, 1, 2));
}

TEST(Request, ClientKindHeaderFollowsTheClient) {
  EXPECT_EQ(client_type_header(core::ClientType::Cli), "cli");
  EXPECT_EQ(client_type_header(core::ClientType::Ui), "ui");
  EXPECT_EQ(client_type_header(core::ClientType::Unknown), "unknown");
  const auto json = client_headers("26.12.2", WireFormat::Json, core::ClientType::Ui);
  // The indexes lean on the fixed header order: 0 is the version, 1 the wire format, 2 the system
  // and 3 the client kind.
  EXPECT_EQ(json[1].value, "json");
  EXPECT_EQ(json[3].value, "ui");
}

// The body is the envelope and nothing else: 97 fixed bytes, the 64-byte signature, the version
// and the request value; signed by the account over the clock's one reading.
TEST(Request, BodyIsTheSignedEnvelope) {
  LoopbackPeer peer;
  // One default reply serves all three requests, whose results are dropped since only the bodies
  // matter here. The length 8 is given because the literal contains zero bytes, at which a plain C
  // string would end.
  peer.set_default(PeerReply::ok(bytes_of(std::string("\x01\x00\x00\x00\x04\x00\x00\x00", 8))));
  const auto client = test_client();
  const auto account = account_at(peer.url());
  const api::GetDocumentRequest doc{base::Uuid::new_v4(), model::Hmac{}};
  (void)request<api::GetUsageRoute>(client, account, {});
  (void)request<api::GetUpdatesRoute>(client, account, {42});
  (void)request<api::GetDocumentRoute>(client, account, doc);
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  // 97 + 64 + 7 for the version text "26.12.2" = 168 with an empty request value. The updates
  // request adds 8 bytes (176) and the document request 56 (224).
  EXPECT_EQ(seen[0].body.size(), 168u);
  EXPECT_EQ(seen[1].body.size(), 176u);
  EXPECT_EQ(seen[2].body.size(), 224u);

  auto envelope = api::decode_envelope<api::GetDocumentRequest>(WireFormat::Bincode, seen[2].body);
  ASSERT_TRUE(envelope) << envelope.error().message;
  EXPECT_EQ(envelope->client_version, "26.12.2");
  EXPECT_EQ(envelope->signed_request.timestamped_value.timestamp, kFixedTime);
  EXPECT_EQ(envelope->signed_request.timestamped_value.value, doc);
  EXPECT_EQ(envelope->signed_request.public_key, model::account_public_key(account));
  // Verified against the account's own key, so a valid signature by some other key would not pass.
  EXPECT_TRUE(model::verify(envelope->signed_request, model::account_public_key(account)));
}

// An upsert's list handed back once encoded is the list sent, bit for bit, whatever came of the
// request after: the push records what the server took from it.
TEST(Request, AKeptUpsertListComesBackAsItWasSent) {
  // The three entries differ in id, size, timestamp and signature bytes, so a swapped or dropped
  // entry changes the encoding. Only the middle one has an `old` value, which covers both the
  // present and the absent case.
  std::vector<api::FileDiff> sent(3);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    model::MetaV1 meta;
    meta.id = base::Uuid::new_v4();
    meta.parent = meta.id;
    meta.doc_size = 100 + i;
    sent[i].new_.timestamped_value = {meta, static_cast<std::int64_t>(1000 + i)};
    sent[i].new_.signature = base::Bytes(64, static_cast<std::uint8_t>(i + 1));
    if (i == 1) sent[i].old = sent[i].new_;
  }
  // Lists are compared by their fixed encoding, the same bytes that lead the request body.
  const auto fixed = [](const std::vector<api::FileDiff>& v) { return encoding::encode_fixed(v); };
  LoopbackPeer peer;
  const auto client = test_client();
  const auto account = account_at(peer.url());
  // Runs one outcome on a fresh copy of `sent`. The list is compared whether or not the call
  // succeeded, because the caller gets it back in both cases.
  const auto check = [&](const char* name, PeerReply reply, bool ok) {
    peer.script(std::move(reply));
    std::vector<api::FileDiff> updates = sent;
    auto r = send_file_metadata_keeping(client, account, updates);
    EXPECT_EQ(r.has_value(), ok) << name;
    EXPECT_EQ(fixed(updates), fixed(sent)) << name;
    // The signed request leads the body, and the list leads what is signed.
    const base::Bytes body = peer.requests().back().body;
    const base::Bytes list = fixed(sent);
    // Must come before std::equal, which walks the whole of `list` and would read past the end of
    // a shorter body.
    ASSERT_GE(body.size(), list.size()) << name;
    EXPECT_TRUE(std::equal(list.begin(), list.end(), body.begin())) << name;
  };
  check("taken",
        PeerReply::ok(reply_bytes<api::UpsertRoute>(
            WireFormat::Bincode, api::RouteReply<api::UpsertRoute>(std::monostate{}))),
        true);
  check("refused",
        PeerReply::ok(reply_bytes<api::UpsertRoute>(
            WireFormat::Bincode,
            api::RouteReply<api::UpsertRoute>(std::unexpect,
                                              api::ServerErrorReplyTag::InternalError))),
        false);
  // The third outcome has no connection and so no recorded body, which is why it does not go
  // through `check`.
  std::vector<api::FileDiff> updates = sent;
  EXPECT_FALSE(send_file_metadata_keeping(client, account_at(LoopbackPeer::closed_url()), updates));
  EXPECT_EQ(fixed(updates), fixed(sent)) << "not sent";
}

// An account's base address is used as it is: no separator added or removed.
TEST(Request, UrlIsBaseAddressAndRouteJoinedAsTheyAre) {
  LoopbackPeer peer;
  const auto client = test_client();
  (void)request<api::GetUsageRoute>(client, account_at(peer.url() + "/"), {});
  (void)request<api::GetUsageRoute>(client, account_at(peer.url() + "/api"), {});
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The base ends in a slash and the route begins with one; both are kept.
  EXPECT_EQ(seen[0].target, "//get-usage");
  EXPECT_EQ(seen[1].target, "/api/get-usage");
}

// Runs one lookup in each format and checks both directions: the reply must decode to the scripted
// name, and the recorded body must decode in that same format to the key asked about.
TEST(Request, BothWireFormatsRoundTrip) {
  for (const auto f : {WireFormat::Bincode, WireFormat::Json}) {
    // A new peer on each turn, so that requests().at(0) is the request of this format.
    LoopbackPeer peer;
    const auto client = test_client();
    const auto account = account_at(peer.url());
    api::GetUsernameResponse name{"alice"};
    peer.script(PeerReply::ok(reply_bytes<api::GetUsernameRoute>(f, name)));
    // The key looked up is not the account's key, so mixing up the request value and the signer
    // would show.
    const auto key = model::SecretKey::generate().public_key();
    auto r = request<api::GetUsernameRoute>(client, account, {key}, f);
    ASSERT_TRUE(r) << base::debug_string(r.error());
    EXPECT_EQ(r->username, "alice");
    const auto seen = peer.requests().at(0);
    EXPECT_EQ(seen.header("X-Kestrelle-Wire-Format"), f == WireFormat::Json ? "json" : "bincode");
    auto envelope = api::decode_envelope<api::GetUsernameRequest>(f, seen.body);
    ASSERT_TRUE(envelope) << envelope.error().message;
    EXPECT_EQ(envelope->signed_request.timestamped_value.value.key, key);
    EXPECT_TRUE(model::verify(envelope->signed_request));
  }
}

// One row of the reply table: what the peer answers, the format the request is made in, and what
// must come out. A row that sets `tag` must set `kind` as well, since the loop dereferences it.
struct ReplyCase {
  std::string name;
  PeerReply reply;
  WireFormat format = WireFormat::Bincode;
  std::optional<RequestErrorTag> tag;  // nothing: success
  std::optional<KsErrTag> kind;        // after the route's conversion
  // Read only for Deserialize errors and Unexpected kinds; the other rows leave it empty.
  std::string text_prefix = {};        // of the request error's text or the Unexpected text
};

base::Bytes doc_reply(WireFormat f, const api::EncryptedDocument& d) {
  return reply_bytes<api::GetDocumentRoute>(f, api::GetDocumentResponse{d});
}
// std::unexpect builds the error side of the reply, so `e` can be a plain server error tag or one
// wrapped with endpoint().
base::Bytes doc_error(WireFormat f, api::ServerErrorReply<api::GetDocumentError> e) {
  return reply_bytes<api::GetDocumentRoute>(f,
                                            api::RouteReply<api::GetDocumentRoute>(std::unexpect, e));
}
// Takes `a` by value, so the tail is added to the function's own copy.
base::Bytes cat(base::Bytes a, std::string_view tail) {
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

// Whatever the HTTP status, the body decides; every failure lands on the kind its route gives it.
TEST(Request, EveryReplyMapsToItsKind) {
  using api::ServerErrorReplyTag;
  using E = api::GetDocumentError;
  api::EncryptedDocument doc;
  doc.value = bytes_of("ciphertext");
  const auto B = WireFormat::Bincode;
  const auto J = WireFormat::Json;
  // The rows cover successes, errors common to the routes, errors of this route, bodies that do
  // not decode and broken connections. The formats differ on extra bytes: after a binary reply
  // they are ignored, while after a JSON reply white space passes and anything else is a
  // Deserialize error. The rows with status 500 and 502 show that the status alone decides
  // nothing.
  const std::vector<ReplyCase> cases = {
      {"ok", PeerReply::ok(doc_reply(B, doc)), B, {}, {}},
      {"ok json", PeerReply::ok(doc_reply(J, doc)), J, {}, {}},
      {"ok with status 500", PeerReply::ok(doc_reply(B, doc), 500), B, {}, {}},
      {"ok with trailing bytes", PeerReply::ok(cat(doc_reply(B, doc), "junk")), B, {}, {}},
      {"json ok with trailing white space", PeerReply::ok(cat(doc_reply(J, doc), "\n\r \t")), J,
       {}, {}},
      {"json ok with trailing junk", PeerReply::ok(cat(doc_reply(J, doc), "x")), J,
       RequestErrorTag::Deserialize, KsErrTag::Unexpected, "deserialize: "},
      {"client update required",
       PeerReply::ok(doc_error(B, ServerErrorReplyTag::ClientUpdateRequired)), B,
       RequestErrorTag::ClientUpdateRequired, KsErrTag::ClientUpdateRequired},
      {"invalid auth", PeerReply::ok(doc_error(B, ServerErrorReplyTag::InvalidAuth)), B,
       RequestErrorTag::InvalidAuth, KsErrTag::Unexpected, "InvalidAuth"},
      {"expired auth", PeerReply::ok(doc_error(J, ServerErrorReplyTag::ExpiredAuth)), J,
       RequestErrorTag::ExpiredAuth, KsErrTag::Unexpected, "ExpiredAuth"},
      {"internal error, exact bytes",
       PeerReply::ok(bytes_of(std::string("\x01\x00\x00\x00\x04\x00\x00\x00", 8))), B,
       RequestErrorTag::InternalError, KsErrTag::Unexpected, "InternalError"},
      {"bad request", PeerReply::ok(doc_error(B, ServerErrorReplyTag::BadRequest)), B,
       RequestErrorTag::BadRequest, KsErrTag::Unexpected, "BadRequest"},
      {"document not found",
       PeerReply::ok(doc_error(B, api::ServerErrorReply<E>::endpoint(E::DocumentNotFound))), B,
       RequestErrorTag::Endpoint, KsErrTag::FileNonexistent},
      {"not permissioned",
       PeerReply::ok(doc_error(J, api::ServerErrorReply<E>::endpoint(E::NotPermissioned))), J,
       RequestErrorTag::Endpoint, KsErrTag::InsufficientPermission},
      {"bandwidth exceeded",
       PeerReply::ok(doc_error(B, api::ServerErrorReply<E>::endpoint(E::BandwidthExceeded))), B,
       RequestErrorTag::Endpoint, KsErrTag::Unexpected, "Endpoint(BandwidthExceeded)"},
      {"endpoint index out of range",
       PeerReply::ok(bytes_of(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00", 12))),
       B, RequestErrorTag::Deserialize, KsErrTag::Unexpected, "deserialize: "},
      {"garbage", PeerReply::ok(bytes_of("<html>bad gateway</html>"), 502), B,
       RequestErrorTag::Deserialize, KsErrTag::Unexpected, "deserialize: "},
      {"reply index 2", PeerReply::ok(bytes_of(std::string("\x02\x00\x00\x00", 4))), B,
       RequestErrorTag::Deserialize, KsErrTag::Unexpected, "deserialize: "},
      {"short reply", PeerReply::ok(bytes_of(std::string("\x00\x00", 2))), B,
       RequestErrorTag::Deserialize, KsErrTag::Unexpected, "deserialize: "},
      {"empty body", PeerReply::ok({}, 500), B, RequestErrorTag::Deserialize,
       KsErrTag::Unexpected, "deserialize: "},
      {"closed before the head", PeerReply::close_before_head(), B, RequestErrorTag::SendFailed,
       KsErrTag::ServerUnreachable},
      {"body cut short", PeerReply::truncated(doc_reply(B, doc)), B,
       RequestErrorTag::ReceiveFailed, KsErrTag::Unexpected, "ReceiveFailed("},
  };
  for (const auto& c : cases) {
    LoopbackPeer peer;
    peer.script(c.reply);
    const auto client = test_client();
    auto r = request<api::GetDocumentRoute>(client, account_at(peer.url()),
                                            {base::Uuid::new_v4(), model::Hmac{}}, c.format);
    // Exactly one request even where the connection was closed or the body cut short: the call
    // does not try again.
    EXPECT_EQ(peer.requests().size(), 1u) << c.name;
    if (!c.tag) {
      ASSERT_TRUE(r) << c.name << ": " << base::debug_string(r.error());
      EXPECT_EQ(r->content.value, doc.value) << c.name;
      // A success has no tag or kind to compare, and the checks below would dereference an empty
      // optional.
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().tag(), *c.tag) << c.name << ": " << base::debug_string(r.error());
    // The text has to be read here, before the error is moved into the conversion below.
    if (c.tag == RequestErrorTag::Deserialize) {
      ASSERT_NE(r.error().text(), nullptr);
      // rfind with position 0 can match only at the start, which makes this a test for the prefix.
      EXPECT_EQ(r.error().text()->rfind(c.text_prefix, 0), 0u) << c.name << *r.error().text();
    }
    // The conversion takes the route as a parameter because endpoint errors are mapped per route:
    // here DocumentNotFound becomes FileNonexistent, while BandwidthExceeded has no kind of its
    // own and becomes Unexpected.
    const KsErr e = api::ks_err_from_api_error<api::Route::GetDocument>(std::move(r.error()));
    EXPECT_EQ(e.kind().tag(), *c.kind) << c.name << ": " << base::debug_string(e);
    // Deserialize rows are left out because their prefix was already matched against the request
    // error's own text.
    if (c.kind == KsErrTag::Unexpected && c.tag != RequestErrorTag::Deserialize) {
      ASSERT_NE(e.kind().unexpected_text(), nullptr);
      EXPECT_EQ(e.kind().unexpected_text()->rfind(c.text_prefix, 0), 0u)
          << c.name << ": " << *e.kind().unexpected_text();
    }
  }
}

// A route with nothing to return still has to send a decodable success. The two replies are used
// in the order they are scripted, so the binary call must come before the JSON one.
TEST(Request, UnitRoutesAcceptTheFourZeroBytes) {
  LoopbackPeer peer;
  peer.script(PeerReply::ok(bytes_of(std::string(4, '\0'))));
  peer.script(PeerReply::ok(bytes_of("{\"Ok\":null}")));
  const auto client = test_client();
  const auto account = account_at(peer.url());
  EXPECT_TRUE(send_file_metadata(client, account, {}));
  EXPECT_TRUE(request<api::UpsertRoute>(client, account, {}, WireFormat::Json));
}

// A refused connection is a SendFailed error, which the route's conversion turns into
// ServerUnreachable, the same kind as a connection closed before the reply's head.
TEST(Request, NothingListeningIsASendFailure) {
  const auto client = test_client();
  auto r = fetch_usage(client, account_at(LoopbackPeer::closed_url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tag(), RequestErrorTag::SendFailed) << base::debug_string(r.error());
  EXPECT_EQ(api::ks_err_from_api_error<api::Route::GetUsage>(std::move(r.error())).kind().tag(),
            KsErrTag::ServerUnreachable);
}

TEST(Request, AnAddressThatIsNotHttpIsRefusedBeforeAnythingIsSent) {
  const auto client = test_client();
  // Another scheme, text that is no URL and an empty string end alike, as an error returned to the
  // caller.
  for (const std::string url : {"file:///etc", "not a url", ""}) {
    auto r = fetch_usage(client, account_at(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().tag(), RequestErrorTag::SendFailed) << url;
  }
}

// Signing comes before the transport is used, so a failure there has its own tag, Sign, and the
// peer's record stays empty.
TEST(Request, AnUnsignableRequestSendsNothing) {
  LoopbackPeer peer;
  const auto client = test_client();
  model::Account zero{"", peer.url(), model::SecretKey{}};
  auto r = fetch_usage(client, zero);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tag(), RequestErrorTag::Sign) << base::debug_string(r.error());
  EXPECT_TRUE(peer.requests().empty());
}

// A server that takes the request and never answers cannot hold the call: the low-speed limit
// ends it as a failure to get a response.
TEST(Request, AStalledServerEndsTheCall) {
  LoopbackPeer peer;
  peer.script(PeerReply::stall());
  CurlSettings quick;
  // One second keeps the test short; the other settings stay at their defaults.
  quick.low_speed_time = std::chrono::seconds(1);
  const auto client = test_client(quick);
  auto r = fetch_usage(client, account_at(peer.url()));
  ASSERT_FALSE(r);
  // SendFailed and not ReceiveFailed, because no part of a reply arrived; ReceiveFailed is what a
  // reply cut off in its body gives.
  EXPECT_EQ(r.error().tag(), RequestErrorTag::SendFailed) << base::debug_string(r.error());
}

// The names and keys asked about go out as they were given, inside the signed body only: no
// trimming, no case folding, no check, and no query string.
TEST(Request, LookupsSendTheirArgumentUnchanged) {
  LoopbackPeer peer;
  const auto client = test_client();
  const auto account = account_at(peer.url());
  // An empty name, one with outer spaces and a capital, and one with a letter outside ASCII: a
  // check, trimming or case folding would change or stop at least one of them.
  for (const std::string name : {"", " Carol ", "ZOË"}) {
    (void)fetch_public_key(client, account, name);
    const auto seen = peer.requests().back();
    EXPECT_EQ(seen.target, "/get-public-key");
    auto envelope = api::decode_envelope<api::GetPublicKeyRequest>(WireFormat::Bincode, seen.body);
    ASSERT_TRUE(envelope) << envelope.error().message;
    EXPECT_EQ(envelope->signed_request.timestamped_value.value.username, name);
  }
  const auto key = model::SecretKey::generate().public_key();
  (void)fetch_username(client, account, key);
  const auto seen = peer.requests().back();
  EXPECT_EQ(seen.method, "GET");
  // The target is the bare path; the key is found only by decoding the body.
  EXPECT_EQ(seen.target, "/get-username");
  auto envelope = api::decode_envelope<api::GetUsernameRequest>(WireFormat::Bincode, seen.body);
  ASSERT_TRUE(envelope) << envelope.error().message;
  EXPECT_EQ(envelope->signed_request.timestamped_value.value.key, key);
}

// Such a client is still complete: it has a transport and the same version text, and only its kind
// is left Unknown.
TEST(Request, AClientMadeOutsideTheCoreIsOfUnknownKind) {
  const core::NetworkClient c = new_network_client();
  EXPECT_EQ(c.client_type, core::ClientType::Unknown);
  EXPECT_NE(c.http, nullptr);
  EXPECT_EQ(c.version(), "26.12.2");
}

// The fraction keeps as many digits as it needs, up to nanoseconds, and loses its trailing zeros:
// 1250 ms is 1.25s, and a whole 2000 ms has no decimal point.
TEST(Request, DurationsReadAsSecondsWithTheirFraction) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  EXPECT_EQ(duration_text(milliseconds(1250)), "1.25s");
  EXPECT_EQ(duration_text(nanoseconds(1000000001)), "1.000000001s");
  EXPECT_EQ(duration_text(milliseconds(2000)), "2s");
}

// Plain http beyond this machine is said; https, and loopback where the local server runs, are
// not. The host is read from the URL as it is written, user name, port and path aside.
TEST(Request, PlainHttpBeyondLoopbackIsNamedInOneWarning) {
  // The warning repeats the URL exactly as given, upper case scheme included, and ends in a
  // newline.
  const std::string line_end =
      " is plain http: your user name, keys and encrypted files travel unprotected\n";
  for (const std::string url : {"http://sync.example.com", "HTTP://sync.example.com:8080/api",
                                "http://10.0.0.7:8000", "http://user@192.168.1.2/",
                                "http://[2001:db8::1]:80", "http://0.0.0.0:9000",
                                "http://127.0.0.1.example.com", "http://localhost.evil.com"}) {
    auto w = plain_http_warning(url);
    ASSERT_TRUE(w) << url;
    EXPECT_EQ(*w, "warning: " + url + line_end);
  }
  for (const std::string url :
       {"https://api.example.com", "http://127.0.0.1:4000", "http://127.8.9.10", "http://localhost",
        "http://LocalHost.:80/x", "http://app.localhost:3000", "http://[::1]:8000",
        "http://[::ffff:127.0.0.1]/", "http://me@127.0.0.1:1/"})
    EXPECT_FALSE(plain_http_warning(url)) << url;
}

}  // namespace
}  // namespace ks::net
