/*
 * Checks how a body is split and how it travels. The splitting tests use small limits and compare
 * the sizes, contents and addresses of the views; the last two go through the curl transport to a
 * loopback peer and look at what the peer recorded.
 */
#include "ks/net/request_body.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <numeric>

#include "ks/net/curl_transport.h"
#include "ks/net/loopback_peer.h"

namespace ks::net {
namespace {

// The count runs in std::uint8_t, so it wraps from 255 to 0 and the pattern repeats after 256
// bytes.
base::Bytes counting(std::size_t n) {
  base::Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

base::Bytes joined(const RequestBody& body) {
  base::Bytes out;
  for (auto c : body.chunks()) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// The real limits scaled down: below the threshold one body, from it on fixed-size views of the
// same buffer with the remainder last.
TEST(RequestBody, SingleBelowTheThresholdChunksFromIt) {
  struct Case {
    std::size_t n;
    bool streamed;
    std::vector<std::size_t> sizes;
  };
  // 16 sits exactly on the threshold and is streamed; 17 gives four views of 4 and one of 1; 0
  // bytes give no view at all.
  const std::vector<Case> cases = {
      {15, false, {15}}, {16, true, {4, 4, 4, 4}}, {17, true, {4, 4, 4, 4, 1}}, {0, false, {}}};
  for (const auto& c : cases) {
    const base::Bytes bytes = counting(c.n);
    const auto* data = bytes.data();
    RequestBody body = into_request_body(bytes, 16, 4);
    EXPECT_EQ(body.streamed(), c.streamed) << c.n;
    std::vector<std::size_t> sizes;
    for (auto chunk : body.chunks()) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.sizes) << c.n;
    EXPECT_EQ(joined(body), bytes) << c.n;
    EXPECT_EQ(body.size(), c.n);
    (void)data;
  }
}

TEST(RequestBody, TakesTheBytesOverWithoutCopying) {
  base::Bytes bytes = counting(40);
  const auto* data = bytes.data();
  RequestBody body = into_request_body(std::move(bytes), 16, 8);
  ASSERT_EQ(body.chunks().size(), 5u);
  // 40 / 8 = 5 views, and view i must start 8 * i bytes into the caller's own allocation; a copy
  // made on the way would have another address.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(body.chunks()[i].data(), data + 8 * i);
  RequestBody copy = body;  // views stay valid: the buffer is shared
  EXPECT_EQ(copy.bytes().data(), data);
}

TEST(RequestBody, RealLimitsAreAGibibyteAndFourMebibytes) {
  EXPECT_EQ(kStreamedBodyThreshold, 1073741824u);
  EXPECT_EQ(kBodyChunkSize, 4194304u);
}

// The transport hands a streamed body over piece by piece and the peer gets every byte, with
// the length announced.
TEST(RequestBody, StreamedBodyArrivesWhole) {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  net::testing::LoopbackPeer peer;
  peer.script(net::testing::PeerReply::ok(base::Bytes{1, 2, 3}));
  const base::Bytes bytes = counting(100000);
  auto transport = new_curl_transport();
  // 100000 bytes in views of 4096 are 24 full ones (98304 bytes) and a last one of 1696. `bytes`
  // is passed as a copy and stays here for the comparison below.
  HttpRequest req{api::HttpMethod::Get, peer.url() + "/x", {}, into_request_body(bytes, 1000, 4096)};
  ASSERT_TRUE(req.body.streamed());
  auto reply = transport->send(std::move(req));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, (base::Bytes{1, 2, 3}));
  const auto seen = peer.requests().at(0);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, bytes);
  EXPECT_EQ(seen.header("Content-Length"), "100000");
}

TEST(RequestBody, HeaderValuesThatWouldSplitTheHeadAreRefused) {
  net::testing::LoopbackPeer peer;
  auto transport = new_curl_transport();
  HttpRequest req{api::HttpMethod::Post, peer.url() + "/x",
                  {{"Accept-Version", "1\r\nX-Evil: yes"}}, into_request_body({})};
  auto reply = transport->send(std::move(req));
  // CR LF in a value would end its header line and begin another, so the send fails and the peer
  // records no request.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().stage, TransportError::Stage::Send);
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
}  // namespace ks::net
