// Servers that answer badly on purpose: replies without end, replies that drip, redirects to
// somewhere else. Each must end the call with an error instead of holding it or the memory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ks/api/error_convert.h"
#include "ks/model/secret_key.h"
#include "ks/net/curl_transport.h"
#include "ks/net/endpoints.h"
#include "ks/net/loopback_peer.h"
#include "ks/net/request.h"

namespace ks::net {
namespace {

using api::RequestErrorTag;
using net::testing::LoopbackPeer;
using net::testing::PeerReply;

core::NetworkClient hostile_test_client(CurlSettings settings = {}) {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  core::NetworkClient c;
  c.http = new_curl_transport(settings);
  c.client_type = core::ClientType::Cli;
  return c;
}

model::Account hostile_account_at(std::string url) {
  return model::Account{"", std::move(url), model::SecretKey::generate()};
}

base::Bytes hostile_usage_reply() {
  return api::encode_reply(api::WireFormat::Bincode,
                           api::RouteReply<api::GetUsageRoute>(api::GetUsageResponse{{}, 77}));
}

// A body that never ends (here: far more than any usage reply may hold) is cut off at the
// route's limit and read as a failure to receive, not buffered until memory runs out; an
// announced length above the limit is refused before the body is read.
TEST(HostileServer, AReplyAboveTheRoutesLimitIsAReceiveFailure) {
  LoopbackPeer peer;
  peer.script(PeerReply::endless(4 * kDefaultReplyLimit));
  // Zeros read as a usage reply, so only the limit refuses this one.
  peer.script(PeerReply::ok(base::Bytes(kDefaultReplyLimit + 1, 0)));
  const auto client = hostile_test_client();
  const auto account = hostile_account_at(peer.url());
  for (int i = 0; i < 2; ++i) {
    auto r = fetch_usage(client, account);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().tag(), RequestErrorTag::ReceiveFailed) << i << base::debug_string(r.error());
  }
  // The limits follow the route: a document body may be as large as the service allows.
  static_assert(reply_limit<api::GetDocumentRoute>() > kMaxDocumentBytes);
  static_assert(reply_limit<api::GetUsageRoute>() < kMaxDocumentBytes);
}

// A server that sends a byte now and then passes the low-speed limit for ever; the deadline
// ends the call, as a failed send while the head drips and as a failed receive once the body
// does. Each drip would end on its own, long after the deadline, with a complete reply.
TEST(HostileServer, ADrippingServerMeetsTheDeadline) {
  CurlSettings settings;
  settings.deadline = std::chrono::seconds(1);
  const auto client = hostile_test_client(settings);
  struct Case {
    const char* name;
    PeerReply reply;
    RequestErrorTag want;
  };
  const std::vector<Case> cases = {
      {"head", PeerReply::drip_head(600, hostile_usage_reply()), RequestErrorTag::SendFailed},
      {"body", PeerReply::drip_body(hostile_usage_reply()), RequestErrorTag::ReceiveFailed},
  };
  for (const auto& c : cases) {
    LoopbackPeer peer;
    PeerReply reply = c.reply;
    if (reply.shape == PeerReply::Shape::DripBody) reply.drip_gap = std::chrono::milliseconds(900);
    peer.script(reply);
    auto r = fetch_usage(client, hostile_account_at(peer.url()));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().tag(), c.want) << c.name << base::debug_string(r.error());
  }
}

TEST(HostileServer, TheDeadlineCanBeSetFromTheEnvironment) {
  struct Case {
    const char* value;
    std::chrono::milliseconds want;
  };
  const std::chrono::milliseconds standard = CurlSettings{}.deadline;
  for (const Case c : {Case{"3", std::chrono::seconds(3)}, Case{"", standard},
                       Case{"0", standard}, Case{"2x", standard}, Case{"-4", standard}}) {
    ::setenv("KS_REQUEST_DEADLINE", c.value, 1);
    EXPECT_EQ(curl_settings_from_env().deadline, c.want) << c.value;
  }
  ::unsetenv("KS_REQUEST_DEADLINE");
  EXPECT_EQ(curl_settings_from_env().deadline, standard);
}

// The signed request goes to the server it was made for and nowhere else: a redirect to
// another host name or port is not followed (the other server sees nothing), one within the
// origin is.
TEST(HostileServer, RedirectsLeaveNoOrigin) {
  const auto client = hostile_test_client();
  for (const int status : {302, 307, 308}) {
    LoopbackPeer first;
    LoopbackPeer elsewhere;
    elsewhere.set_default(PeerReply::ok(hostile_usage_reply()));
    const std::string other_port = elsewhere.url() + "/get-usage";
    const std::string other_name =
        "http://localhost:" + first.url().substr(first.url().rfind(':') + 1) + "/get-usage";
    for (const std::string& target : {other_port, other_name}) {
      first.script(PeerReply::redirect(status, target));
      auto r = fetch_usage(client, hostile_account_at(first.url()));
      ASSERT_FALSE(r) << status << " " << target;
      EXPECT_EQ(r.error().tag(), RequestErrorTag::SendFailed) << base::debug_string(r.error());
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << status;
    // "localhost" names the first peer's port: had it been followed, the first peer would have
    // seen a second request.
    EXPECT_EQ(first.requests().size(), 2u) << status;

    first.script(PeerReply::redirect(status, "/moved"));
    first.script(PeerReply::ok(hostile_usage_reply()));
    auto followed = fetch_usage(client, hostile_account_at(first.url()));
    ASSERT_TRUE(followed) << status << base::debug_string(followed.error());
    EXPECT_EQ(first.requests().back().target, "/moved");
  }
}

}  // namespace
}  // namespace ks::net
