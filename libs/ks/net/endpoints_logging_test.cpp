// What a server call leaves in the log: its `request` span with the route, the error event of a
// failed call, and the warnings for a large body, a failed send and a slow reply. Logging is set
// up once per process, so every case runs its calls in a forked child against a loopback peer
// started there, and looks at the log file the child wrote.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ks/api/wire.h"
#include "ks/core/logging_init.h"
#include "ks/diag/logging.h"
#include "ks/diag/logging_test_support.h"
#include "ks/model/secret_key.h"
#include "ks/net/curl_transport.h"
#include "ks/net/endpoints.h"
#include "ks/net/loopback_peer.h"

namespace ks::net {
namespace {

using api::WireFormat;
using net::testing::LoopbackPeer;
using net::testing::PeerReply;
using namespace std::chrono_literals;

// Words that must never reach the log: the account's name, a request's content, a reply's.
constexpr std::string_view kAccountName = "zed-holder-of-the-account";
constexpr std::string_view kAskedName = "carol-asked-about";
constexpr std::string_view kAnsweredName = "alice-in-the-reply";

core::NetworkClient logging_test_client() {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  core::NetworkClient c;
  c.http = new_curl_transport();
  c.client_type = core::ClientType::Cli;
  return c;
}

model::Account logging_account_at(std::string url) {
  return model::Account{std::string(kAccountName), std::move(url), model::SecretKey::generate()};
}

template <class Route>
PeerReply logging_reply(const api::RouteReply<Route>& r) {
  return PeerReply::ok(api::encode_reply(WireFormat::Bincode, r));
}

template <class Route>
PeerReply logging_endpoint_reply(typename Route::Error e) {
  return logging_reply<Route>(api::RouteReply<Route>(
      std::unexpect, api::ServerErrorReply<typename Route::Error>::endpoint(std::move(e))));
}

// Reported by the child on standard error, where the parent checks it.
void report_from_child(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
}

struct RequestLog {
  int status = -1;
  std::string err;                 // the child's standard error
  std::string file;                // the whole log file
  std::vector<std::string> lines;  // the lines of vo_ra::io::network, timestamps cut, timings _
};

// Runs `calls` in a child whose logging is set up with LOG_LEVEL = `level` (nothing: unset).
RequestLog request_log_of(std::optional<std::string> level, const std::function<void()>& calls) {
  const auto root = diag::testing::temp_dir();
  const auto dir = root / "data";
  RequestLog out;
  const auto child = diag::testing::in_child([&] {
    core::LoggingConfig c;
    c.client_name = "cli";
    c.ks_version = "26.12.2";
    c.writeable_path = dir.string();
    c.logs = true;
    if (!core::init_logging(c, core::LoggingEnv{level, std::nullopt})) std::_Exit(3);
    calls();
  });
  out.status = child.status;
  out.err = child.err;
  out.file = diag::testing::read_file(dir / "kestrelle-cli.log");
  static const std::regex kStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  static const std::regex kTimings(R"(time\.busy=\S+ time\.idle=\S+$)");
  std::istringstream in(out.file);
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_search(line, kStamp)) continue;  // a backtrace's lines
    line = line.substr(28);
    if (line.find(" vo_ra::io::network: ") == std::string::npos) continue;
    out.lines.push_back(std::regex_replace(line, kTimings, "time.busy=_ time.idle=_"));
  }
  std::filesystem::remove_all(root);
  return out;
}

std::string request_span_prefix(std::string_view route) {
  return "request{route=\"" + std::string(route) + "\"}: ";
}
std::string span_new_line(std::string_view route) {
  return "DEBUG " + request_span_prefix(route) + "vo_ra::io::network: new";
}
std::string span_close_line(std::string_view route) {
  return "DEBUG " + request_span_prefix(route) +
         "vo_ra::io::network: close time.busy=_ time.idle=_";
}
std::string request_line(std::string_view level, std::string_view route, std::string_view text) {
  return std::string(level) + " " + request_span_prefix(route) +
         "vo_ra::io::network: " + std::string(text);
}

std::string log_text(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// One route: a success and an endpoint error from the peer, and the per-route function that
// the services call.
struct RouteLogCase {
  std::string_view route;
  PeerReply ok;
  PeerReply endpoint_error;
  std::string error_form;                                                 // the error event's field
  std::function<bool(const core::NetworkClient&, const model::Account&)> call;  // true: success
};

std::vector<RouteLogCase> route_log_cases() {
  using namespace api;
  const auto key = model::SecretKey::generate().public_key();
  const auto ok_of = [](auto r) { return r.has_value(); };
  return {
      {NewAccountRoute::kPath, logging_reply<NewAccountRoute>(NewAccountResponse{}),
       logging_endpoint_reply<NewAccountRoute>(NewAccountError::RateLimited),
       "Endpoint(RateLimited)",
       [=](auto& c, auto& a) {
         return ok_of(send_new_account(c, a, std::string(kAskedName), key, model::SignedMeta{}));
       }},
      {NewSubAccountRoute::kPath, logging_reply<NewSubAccountRoute>(std::monostate{}),
       logging_endpoint_reply<NewSubAccountRoute>(NewSubAccountError::CounterIncorrect),
       "Endpoint(CounterIncorrect)",
       [=](auto& c, auto& a) {
         return ok_of(
             send_new_sub_account(c, a, std::string(kAskedName), key, model::SignedMeta{}, 3));
       }},
      {ListSubAccountsRoute::kPath, logging_reply<ListSubAccountsRoute>(ListSubAccountsResponse{}),
       logging_endpoint_reply<ListSubAccountsRoute>(UserNotFoundError::UserNotFound),
       "Endpoint(UserNotFound)", [=](auto& c, auto& a) { return ok_of(fetch_sub_accounts(c, a)); }},
      {DeleteSubAccountRoute::kPath, logging_reply<DeleteSubAccountRoute>(std::monostate{}),
       logging_endpoint_reply<DeleteSubAccountRoute>(UserNotFoundError::UserNotFound),
       "Endpoint(UserNotFound)",
       [=](auto& c, auto& a) {
         return ok_of(send_delete_sub_account(c, a, std::string(kAskedName)));
       }},
      {ChangeDocRoute::kPath, logging_reply<ChangeDocRoute>(std::monostate{}),
       logging_endpoint_reply<ChangeDocRoute>(ChangeDocError::UsageIsOverDataCap),
       "Endpoint(UsageIsOverDataCap)",
       [=](auto& c, auto& a) {
         return ok_of(send_document_content(c, a, FileDiff{}, core::EncryptedDocument{}));
       }},
      {UpsertRoute::kPath, logging_reply<UpsertRoute>(std::monostate{}),
       logging_endpoint_reply<UpsertRoute>(UpsertError(UpsertError::OldVersionIncorrect)),
       "Endpoint(OldVersionIncorrect)",
       [=](auto& c, auto& a) { return ok_of(send_file_metadata(c, a, {FileDiff{}})); }},
      {GetDocumentRoute::kPath, logging_reply<GetDocumentRoute>(GetDocumentResponse{}),
       logging_endpoint_reply<GetDocumentRoute>(GetDocumentError::DocumentNotFound),
       "Endpoint(DocumentNotFound)",
       [=](auto& c, auto& a) {
         return ok_of(fetch_document_content(c, a, base::Uuid::new_v4(), model::Hmac{}));
       }},
      {GetPublicKeyRoute::kPath, logging_reply<GetPublicKeyRoute>(GetPublicKeyResponse{key}),
       logging_endpoint_reply<GetPublicKeyRoute>(GetPublicKeyError::InvalidUsername),
       "Endpoint(InvalidUsername)",
       [=](auto& c, auto& a) { return ok_of(fetch_public_key(c, a, std::string(kAskedName))); }},
      {GetUsernameRoute::kPath,
       logging_reply<GetUsernameRoute>(GetUsernameResponse{std::string(kAnsweredName)}),
       logging_endpoint_reply<GetUsernameRoute>(UserNotFoundError::UserNotFound),
       "Endpoint(UserNotFound)",
       [=](auto& c, auto& a) { return ok_of(fetch_username(c, a, key)); }},
      {GetUsageRoute::kPath, logging_reply<GetUsageRoute>(GetUsageResponse{}),
       logging_endpoint_reply<GetUsageRoute>(UserNotFoundError::UserNotFound),
       "Endpoint(UserNotFound)", [=](auto& c, auto& a) { return ok_of(fetch_usage(c, a)); }},
      {GetFileIdsRoute::kPath, logging_reply<GetFileIdsRoute>(GetFileIdsResponse{}),
       logging_endpoint_reply<GetFileIdsRoute>(UserNotFoundError::UserNotFound),
       "Endpoint(UserNotFound)", [=](auto& c, auto& a) { return ok_of(fetch_file_ids(c, a)); }},
      {GetUpdatesRoute::kPath, logging_reply<GetUpdatesRoute>(GetUpdatesResponseV2{}),
       logging_endpoint_reply<GetUpdatesRoute>(UserNotFoundError::UserNotFound),
       "Endpoint(UserNotFound)", [=](auto& c, auto& a) { return ok_of(fetch_updates(c, a, 7)); }},
      {StripeCheckoutRoute::kPath, logging_reply<StripeCheckoutRoute>(StripeCheckoutResponse{}),
       logging_endpoint_reply<StripeCheckoutRoute>(StripeCheckoutError::AlreadyPremium),
       "Endpoint(AlreadyPremium)",
       [=](auto& c, auto& a) { return ok_of(fetch_checkout_url(c, a)); }},
      {StripeBillingPortalRoute::kPath,
       logging_reply<StripeBillingPortalRoute>(StripeBillingPortalResponse{}),
       logging_endpoint_reply<StripeBillingPortalRoute>(
           StripeBillingPortalError::NotStripeCustomer),
       "Endpoint(NotStripeCustomer)",
       [=](auto& c, auto& a) { return ok_of(fetch_billing_portal_url(c, a)); }},
      {CancelSubscriptionRoute::kPath,
       logging_reply<CancelSubscriptionRoute>(CancelSubscriptionResponse{}),
       logging_endpoint_reply<CancelSubscriptionRoute>(
           CancelSubscriptionError::CannotCancelForAppStore),
       "Endpoint(CannotCancelForAppStore)",
       [=](auto& c, auto& a) { return ok_of(send_cancel_subscription(c, a)); }},
      {GetSubscriptionInfoRoute::kPath,
       logging_reply<GetSubscriptionInfoRoute>(GetSubscriptionInfoResponseV2{}),
       logging_endpoint_reply<GetSubscriptionInfoRoute>(GetSubscriptionInfoError::NotPermissioned),
       "Endpoint(NotPermissioned)",
       [=](auto& c, auto& a) { return ok_of(fetch_subscription_info(c, a)); }},
      {UpsertDebugInfoRoute::kPath, logging_reply<UpsertDebugInfoRoute>(std::monostate{}),
       logging_endpoint_reply<UpsertDebugInfoRoute>(UpsertDebugInfoError::NotPermissioned),
       "Endpoint(NotPermissioned)",
       [=](auto& c, auto& a) { return ok_of(send_debug_info(c, a, DebugInfo{})); }},
  };
}

// Every per-route function runs in one `request` span carrying its own route and nothing else:
// a success leaves the span's opening and closing only, an endpoint error adds the one ERROR
// event with the error's form, inside the span. Neither the account nor what was asked or
// answered is written.
TEST(RequestLogging, EveryRouteHasItsSpanAndItsErrorEvent) {
  const auto cases = route_log_cases();
  ASSERT_EQ(cases.size(), api::kRouteCount);
  const auto log = request_log_of(std::nullopt, [&] {
    LoopbackPeer peer;
    const auto client = logging_test_client();
    const auto account = logging_account_at(peer.url());
    for (const auto& c : cases) {
      peer.script(c.ok);
      peer.script(c.endpoint_error);
      if (!c.call(client, account)) report_from_child(std::string(c.route) + ": success failed");
      if (c.call(client, account)) report_from_child(std::string(c.route) + ": error succeeded");
    }
  });
  ASSERT_EQ(log.status, 0) << log.err;
  EXPECT_EQ(log.err, "");
  std::vector<std::string> want;
  for (const auto& c : cases) {
    want.push_back(span_new_line(c.route));
    want.push_back(span_close_line(c.route));
    want.push_back(span_new_line(c.route));
    want.push_back(request_line("ERROR", c.route, "error=" + c.error_form));
    want.push_back(span_close_line(c.route));
  }
  EXPECT_EQ(log_text(log.lines), log_text(want));
  for (const std::string_view secret :
       {kAccountName, kAskedName, kAnsweredName, std::string_view("127.0.0.1")}) {
    EXPECT_EQ(log.file.find(secret), std::string::npos) << secret << " in\n" << log.file;
  }
}

// The span is a DEBUG record and the error event an ERROR one: below DEBUG the span is gone but
// the error is still written (outside any span), with logging off nothing is, and the calls
// answer the same whatever the level.
TEST(RequestLogging, LevelDecidesWhatIsWrittenNotWhatHappens) {
  const std::string route(api::GetDocumentRoute::kPath);
  const std::string error = "error=Endpoint(DocumentNotFound)";
  const std::vector<std::string> with_span = {
      span_new_line(route), span_close_line(route), span_new_line(route),
      request_line("ERROR", route, error), span_close_line(route)};
  const std::vector<std::string> event_only = {"ERROR vo_ra::io::network: " + error};
  struct Case {
    std::optional<std::string> level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, with_span}, {"trace", with_span},  {"debug", with_span}, {"info", event_only},
      {"warn", event_only},      {"error", event_only}, {"off", {}},          {"0", {}},
  };
  for (const auto& c : cases) {
    const auto name = c.level.value_or("<unset>");
    const auto log = request_log_of(c.level, [&] {
      LoopbackPeer peer;
      const auto client = logging_test_client();
      const auto account = logging_account_at(peer.url());
      peer.script(logging_reply<api::GetDocumentRoute>(api::GetDocumentResponse{}));
      peer.script(
          logging_endpoint_reply<api::GetDocumentRoute>(api::GetDocumentError::DocumentNotFound));
      const base::Uuid id = base::Uuid::new_v4();
      auto first = fetch_document_content(client, account, id, model::Hmac{});
      auto second = fetch_document_content(client, account, id, model::Hmac{});
      report_from_child(first ? "ok" : base::debug_string(first.error()));
      report_from_child(second ? "ok" : base::debug_string(second.error()));
    });
    ASSERT_EQ(log.status, 0) << name << ": " << log.err;
    EXPECT_EQ(log.err, "ok\nEndpoint(DocumentNotFound)\n") << name;
    EXPECT_EQ(log_text(log.lines), log_text(c.want)) << name;
    if (c.want.empty()) {
      EXPECT_EQ(log.file, "") << name;
    }
  }
}

// The size warning: a body of exactly 10 MiB passes quietly, one byte more is reported with
// its length and format, and is sent all the same.
TEST(RequestLogging, ABodyOverTenMebibytesIsReportedAndSent) {
  const std::string route(api::ChangeDocRoute::kPath);
  auto log = request_log_of(std::nullopt, [&] {
    LoopbackPeer peer;
    peer.set_default(logging_reply<api::ChangeDocRoute>(std::monostate{}));
    const auto client = logging_test_client();
    const auto account = logging_account_at(peer.url());
    const auto send_of = [&](std::size_t n) {
      api::EncryptedDocument content;
      content.value = base::Bytes(n, 0x5a);
      content.nonce = base::Bytes(12, 1);
      if (!send_document_content(client, account, api::FileDiff{}, std::move(content))) {
        report_from_child("a send failed");
      }
      return peer.requests().back().body.size();
    };
    // The envelope around the content has a fixed size: measure it once.
    const std::size_t overhead = send_of(1000) - 1000;
    report_from_child(std::to_string(send_of(10485760 - overhead)));
    report_from_child(std::to_string(send_of(10485761 - overhead)));
  });
  ASSERT_EQ(log.status, 0) << log.err;
  EXPECT_EQ(log.err, "10485760\n10485761\n");
  // Ten mebibytes over loopback can take more than a second on a busy machine; the slow-call
  // warning that follows is a different test's concern.
  std::erase_if(log.lines, [](const std::string& l) {
    return l.find("network request took ") != std::string::npos;
  });
  const std::vector<std::string> want = {
      span_new_line(route),
      span_close_line(route),
      span_new_line(route),
      span_close_line(route),
      span_new_line(route),
      request_line(" WARN", route, "making network request with 10485761 bytes (Bincode)"),
      span_close_line(route)};
  EXPECT_EQ(log_text(log.lines), log_text(want));
}

// A reply whose head comes after more than a second is reported inside the call's span, with
// the time in seconds; the call's error follows it.
TEST(RequestLogging, ASlowReplyIsReportedInItsSpan) {
  const std::string route(api::GetDocumentRoute::kPath);
  const auto log = request_log_of(std::nullopt, [&] {
    LoopbackPeer peer;
    peer.script(PeerReply::after(1200ms, logging_endpoint_reply<api::GetDocumentRoute>(
                                             api::GetDocumentError::NotPermissioned)));
    const auto client = logging_test_client();
    (void)fetch_document_content(client, logging_account_at(peer.url()), base::Uuid::new_v4(),
                                 model::Hmac{});
  });
  ASSERT_EQ(log.status, 0) << log.err;
  ASSERT_EQ(log.lines.size(), 4u) << log_text(log.lines);
  EXPECT_EQ(log.lines[0], span_new_line(route));
  std::smatch took;
  ASSERT_TRUE(
      std::regex_match(log.lines[1], took,
                       std::regex(R"( WARN request\{route="/get-document"\}: vo_ra::io::network: )"
                                  R"(network request took (\d+(\.\d+)?)s)")))
      << log.lines[1];
  EXPECT_GE(std::stod(took[1].str()), 1.2) << "at least the peer's delay";
  EXPECT_EQ(log.lines[2], request_line("ERROR", route, "error=Endpoint(NotPermissioned)"));
  EXPECT_EQ(log.lines[3], span_close_line(route));
}

// A transport that takes its time over the body after the head came at once, or that cannot
// say when the head came.
class SlowBodyTransport final : public HttpTransport {
 public:
  explicit SlowBodyTransport(bool tells_head) : tells_head_(tells_head) {}
  std::expected<HttpReply, TransportError> send(HttpRequest) const override {
    const auto head = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1200ms);
    HttpReply reply{200,
                    api::encode_reply(WireFormat::Bincode,
                                      api::RouteReply<api::GetUsageRoute>(api::GetUsageResponse{})),
                    std::nullopt};
    if (tells_head_) reply.head_received = head;
    return reply;
  }

 private:
  bool tells_head_;
};

// The time reported is the wait for the reply's head: a body that is slow to read is not a slow
// server. Without a head time the whole exchange counts.
TEST(RequestLogging, TheWaitForTheHeadIsWhatCounts) {
  const std::string usage(api::GetUsageRoute::kPath);
  const auto log = request_log_of(std::nullopt, [&] {
    core::NetworkClient client;
    client.http = std::make_shared<SlowBodyTransport>(true);
    const auto account = logging_account_at("http://127.0.0.1:9");
    if (!fetch_usage(client, account)) report_from_child("quick head failed");
    client.http = std::make_shared<SlowBodyTransport>(false);
    if (!fetch_usage(client, account)) report_from_child("no head time failed");
  });
  ASSERT_EQ(log.status, 0) << log.err;
  EXPECT_EQ(log.err, "");
  ASSERT_EQ(log.lines.size(), 5u) << log_text(log.lines);
  EXPECT_EQ(log.lines[0], span_new_line(usage));
  EXPECT_EQ(log.lines[1], span_close_line(usage));
  EXPECT_EQ(log.lines[2], span_new_line(usage));
  EXPECT_TRUE(log.lines[3].starts_with(request_line(" WARN", usage, "network request took 1.")))
      << log.lines[3];
  EXPECT_EQ(log.lines[4], span_close_line(usage));
}

// The failures that never reach a decoded reply: a refused connection (a WARN with the HTTP
// library's diagnostic form, then the ERROR with its plain message), a body cut short, a body
// that is not a reply, and a request that cannot be signed (only the ERROR, nothing sent).
TEST(RequestLogging, FailuresBeforeAReplyWriteTheirWarningAndError) {
  const std::string usage(api::GetUsageRoute::kPath);
  const auto log = request_log_of(std::nullopt, [&] {
    const auto client = logging_test_client();
    (void)fetch_usage(client, logging_account_at(LoopbackPeer::closed_url()));
    LoopbackPeer peer;
    peer.script(PeerReply::truncated(api::encode_reply(
        WireFormat::Bincode, api::RouteReply<api::GetUsageRoute>(api::GetUsageResponse{}))));
    peer.script(PeerReply::ok(base::Bytes{'<', 'h', 't', 'm', 'l', '>'}, 502));
    const auto account = logging_account_at(peer.url());
    (void)fetch_usage(client, account);
    (void)fetch_usage(client, account);
    (void)fetch_usage(client, model::Account{"", peer.url(), model::SecretKey{}});
    report_from_child(std::to_string(peer.requests().size()));
  });
  ASSERT_EQ(log.status, 0) << log.err;
  EXPECT_EQ(log.err, "2\n") << "the unsigned request is not sent";
  ASSERT_EQ(log.lines.size(), 13u) << log_text(log.lines);

  EXPECT_EQ(log.lines[0], span_new_line(usage));
  std::smatch warn, error;
  ASSERT_TRUE(std::regex_match(
      log.lines[1], warn,
      std::regex(R"( WARN request\{route="/get-usage"\}: vo_ra::io::network: send failed: )"
                 R"(TransportError \{ stage: Send, code: 7, message: (".+") \})")))
      << log.lines[1];
  ASSERT_TRUE(
      std::regex_match(log.lines[2], error,
                       std::regex(R"(ERROR request\{route="/get-usage"\}: vo_ra::io::network: )"
                                  R"(error=SendFailed\((".+")\))")))
      << log.lines[2];
  EXPECT_EQ(warn[1].str(), error[1].str()) << "the plain message is the one in the diagnostic";
  EXPECT_EQ(log.lines[3], span_close_line(usage));

  EXPECT_EQ(log.lines[4], span_new_line(usage));
  EXPECT_TRUE(std::regex_match(
      log.lines[5], std::regex(R"(ERROR request\{route="/get-usage"\}: vo_ra::io::network: )"
                               R"(error=ReceiveFailed\(".+"\))")))
      << log.lines[5];
  EXPECT_EQ(log.lines[6], span_close_line(usage));

  EXPECT_EQ(log.lines[7], span_new_line(usage));
  EXPECT_TRUE(
      log.lines[8].starts_with(request_line("ERROR", usage, "error=Deserialize(\"deserialize: ")))
      << log.lines[8];
  EXPECT_EQ(log.lines[9], span_close_line(usage));

  EXPECT_EQ(log.lines[10], span_new_line(usage));
  EXPECT_TRUE(log.lines[11].starts_with(request_line("ERROR", usage, "error=Sign(")))
      << log.lines[11];
  EXPECT_EQ(log.lines[12], span_close_line(usage));
}

// An address the client refuses to use is a failed send like a refused connection: the
// warning and the error, and nothing goes out.
TEST(RequestLogging, AnUnusableAddressIsAFailedSend) {
  const std::string usage(api::GetUsageRoute::kPath);
  const auto log = request_log_of(std::nullopt, [&] {
    (void)fetch_usage(logging_test_client(), logging_account_at("file:///etc"));
  });
  ASSERT_EQ(log.status, 0) << log.err;
  ASSERT_EQ(log.lines.size(), 4u) << log_text(log.lines);
  EXPECT_EQ(log.lines[0], span_new_line(usage));
  EXPECT_TRUE(log.lines[1].starts_with(
      request_line(" WARN", usage, "send failed: TransportError { stage: Send, code: ")))
      << log.lines[1];
  EXPECT_TRUE(log.lines[2].starts_with(request_line("ERROR", usage, "error=SendFailed(\"")))
      << log.lines[2];
  EXPECT_EQ(log.lines[3], span_close_line(usage));
}

// A call made inside an operation's span is recorded inside it; calls running at once on two
// threads each keep their own span, so every record names the route it belongs to.
TEST(RequestLogging, SpansNestUnderTheCallerAndStayApartAcrossThreads) {
  const auto log = request_log_of(std::nullopt, [&] {
    LoopbackPeer usage_peer, ids_peer;
    usage_peer.script(PeerReply::after(
        300ms, logging_reply<api::GetUsageRoute>(api::RouteReply<api::GetUsageRoute>(
                   std::unexpect, api::ServerErrorReplyTag::InternalError))));
    ids_peer.script(PeerReply::after(
        300ms, logging_reply<api::GetFileIdsRoute>(api::RouteReply<api::GetFileIdsRoute>(
                   std::unexpect, api::ServerErrorReplyTag::BadRequest))));
    const auto client = logging_test_client();
    {
      diag::InSpan outer(diag::Level::Info, "vo_ra::service::billing", "get_usage");
      std::thread other([&] { (void)fetch_file_ids(client, logging_account_at(ids_peer.url())); });
      (void)fetch_usage(client, logging_account_at(usage_peer.url()));
      other.join();
    }
  });
  ASSERT_EQ(log.status, 0) << log.err;
  std::vector<std::string> usage, ids;
  for (const auto& l : log.lines) {
    (l.find("/get-usage") != std::string::npos ? usage : ids).push_back(l);
  }
  const std::string nested = "get_usage:request{route=\"/get-usage\"}: vo_ra::io::network: ";
  EXPECT_EQ(log_text(usage),
            log_text({"DEBUG " + nested + "new", "ERROR " + nested + "error=InternalError",
                      "DEBUG " + nested + "close time.busy=_ time.idle=_"}));
  const std::string ids_route(api::GetFileIdsRoute::kPath);
  EXPECT_EQ(log_text(ids), log_text({span_new_line(ids_route),
                                     request_line("ERROR", ids_route, "error=BadRequest"),
                                     span_close_line(ids_route)}))
      << "the other thread's call is not inside this thread's operation";
}

// A call given up by its caller (the fetch stage drops the fetches in flight after one failed)
// closes its span and writes no warning or error: it did not fail, nobody waits for it.
TEST(RequestLogging, AnAbandonedCallClosesItsSpanWithoutAnError) {
  const std::string route(api::GetDocumentRoute::kPath);
  const auto log = request_log_of(std::nullopt, [&] {
    LoopbackPeer peer;
    peer.script(PeerReply::stall());
    const auto client = logging_test_client();
    std::atomic<bool> give_up{false};
    std::thread stopper([&] {
      while (peer.requests().empty()) std::this_thread::sleep_for(10ms);
      give_up.store(true);
    });
    {
      CancelScope scope(&give_up);
      auto r = fetch_document_content(client, logging_account_at(peer.url()), base::Uuid::new_v4(),
                                      model::Hmac{});
      report_from_child(r ? "ok" : "gone");
    }
    stopper.join();
  });
  ASSERT_EQ(log.status, 0) << log.err;
  EXPECT_EQ(log.err, "gone\n");
  EXPECT_EQ(log_text(log.lines), log_text({span_new_line(route), span_close_line(route)}));
}

}  // namespace
}  // namespace ks::net
