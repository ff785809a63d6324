#include "ks/net/upsert_body.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ks/api/wire.h"
#include "ks/encoding/fixed.h"
#include "ks/model/secret_key.h"
#include "ks/model/signed.h"
#include "ks/net/curl_transport.h"
#include "ks/net/endpoints.h"
#include "ks/net/loopback_peer.h"

namespace ks::net {
namespace {
namespace upsert_cases {

using api::WireFormat;
using net::testing::LoopbackPeer;
using net::testing::PeerReply;

// The clock the requests are signed at; a test moves it between two sends.
std::int64_t g_now = 1700000000123;

core::NetworkClient test_client() {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  core::NetworkClient c;
  c.http = new_curl_transport({});
  c.client_type = core::ClientType::Cli;
  c.clock_fn = [] { return g_now; };
  return c;
}

// Records of both versions with every optional part present and absent, deleted or not, and
// signatures of several lengths (a length travels with each).
model::SignedMeta record(std::mt19937& rng) {
  static const model::PublicKey key = model::SecretKey::generate().public_key();
  auto fill = [&](auto meta) {
    meta.owner = key;
    meta.id = base::Uuid::new_v4();
    meta.parent = rng() % 4 == 0 ? meta.id : base::Uuid::new_v4();
    meta.is_deleted = rng() % 5 == 0;
    if (rng() % 2) meta.doc_size = rng();
    if (rng() % 2) {
      model::Hmac h{};
      for (auto& b : h) b = static_cast<std::uint8_t>(rng());
      meta.doc_hmac = h;
    }
    return model::Meta(std::move(meta));
  };
  model::SignedMeta s;
  s.timestamped_value.value = rng() % 2 ? fill(model::MetaV1{}) : fill(model::MetaV2{});
  s.timestamped_value.timestamp = static_cast<std::int64_t>(rng());
  s.signature = base::Bytes(rng() % 3 == 0 ? 0 : 64, static_cast<std::uint8_t>(rng()));
  s.public_key = key;
  return s;
}

std::vector<api::FileDiff> changes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<api::FileDiff> out(n);
  for (auto& d : out) {
    d.new_ = record(rng);
    if (rng() % 2) d.old = record(rng);
  }
  return out;
}

UpsertBody body_of(const std::vector<api::FileDiff>& list) {
  UpsertBody body;
  for (const auto& d : list) body.add(d.old ? &*d.old : nullptr, d.new_);
  return body;
}

// The request as the whole list encoded at once: signed, then wrapped with the version.
base::Bytes whole_request(const core::NetworkClient& client, const model::Account& account,
                          const std::vector<api::FileDiff>& list) {
  auto signed_request = model::sign(account.private_key, model::account_public_key(account),
                                    api::UpsertRequestV2{list}, client.clock_fn);
  EXPECT_TRUE(signed_request);
  return api::encode_envelope(WireFormat::Bincode,
                              api::SignedRequestEnvelope<api::UpsertRequestV2>{
                                  std::move(*signed_request), std::string(client.version_fn())});
}

void expect_records_of(const UpsertBody& body, const std::vector<api::FileDiff>& list,
                       const std::string& where) {
  ASSERT_EQ(body.size(), list.size()) << where;
  for (std::size_t i = 0; i < list.size(); ++i)
    ASSERT_EQ(encoding::encode_fixed(body.new_value(i)), encoding::encode_fixed(list[i].new_))
        << where << ": change " << i;
}

// A body written a change at a time is sent as the same bytes as the list encoded whole, whether
// the server takes it, refuses it, or cannot be reached; sent again (later, so signed anew) and
// after more changes, it is still the whole list's request of that moment; and it reads back
// the records it was given after each.
TEST(UpsertBody, IsSentAsTheBytesOfTheWholeListsRequest) {
  struct Case {
    const char* name;
    std::size_t n;
  };
  const Case cases[] = {{"no change", 0}, {"one change", 1}, {"a few", 7}, {"many", 3000}};
  const auto client = test_client();
  const auto taken = [] {
    return PeerReply::ok(api::encode_reply(WireFormat::Bincode,
                                           api::RouteReply<api::UpsertRoute>(std::monostate{})));
  };
  const auto refused = [] {
    return PeerReply::ok(api::encode_reply(
        WireFormat::Bincode,
        api::RouteReply<api::UpsertRoute>(std::unexpect, api::ServerErrorReplyTag::InternalError)));
  };
  for (const Case& c : cases) {
    const auto list = changes(c.n, static_cast<unsigned>(c.n) + 1);
    LoopbackPeer peer;
    const model::Account account{"", peer.url(), model::SecretKey::generate()};
    UpsertBody body = body_of(list);
    expect_records_of(body, list, c.name);

    peer.script(taken());
    EXPECT_TRUE(send_file_metadata(client, account, body)) << c.name;
    const base::Bytes first = whole_request(client, account, list);
    EXPECT_EQ(peer.requests().back().body, first) << c.name << ": taken";
    EXPECT_EQ(body.bytes(), first) << c.name << ": kept after it was taken";
    expect_records_of(body, list, std::string(c.name) + ", taken");

    // Refused, then sent again a moment later.
    ++g_now;
    peer.script(refused());
    EXPECT_FALSE(send_file_metadata(client, account, body)) << c.name;
    const base::Bytes again = whole_request(client, account, list);
    EXPECT_NE(again, first) << c.name << ": signed at another time";
    EXPECT_EQ(peer.requests().back().body, again) << c.name << ": refused";
    EXPECT_EQ(body.bytes(), again) << c.name;
    expect_records_of(body, list, std::string(c.name) + ", refused");

    // More changes after a send, to a server that is gone.
    auto longer = list;
    for (auto& d : changes(3, 99)) longer.push_back(d);
    for (std::size_t i = list.size(); i < longer.size(); ++i)
      body.add(longer[i].old ? &*longer[i].old : nullptr, longer[i].new_);
    const model::Account gone{"", LoopbackPeer::closed_url(), account.private_key};
    EXPECT_FALSE(send_file_metadata(client, gone, body)) << c.name;
    EXPECT_EQ(body.bytes(), whole_request(client, gone, longer)) << c.name << ": unreachable";
    expect_records_of(body, longer, std::string(c.name) + ", unreachable");
  }
}

// Room reserved for the changes keeps their bytes in place: the body is never copied into a
// larger buffer while it is written.
TEST(UpsertBody, ReservedRoomKeepsTheBytesInPlace) {
  const auto list = changes(500, 7);
  std::size_t bound = 0;
  for (const auto& d : list)
    bound += 1 + (d.old ? encoding::fixed_size(*d.old) : 0) + encoding::fixed_size(d.new_);
  UpsertBody body;
  body.reserve(bound);
  const auto* at = body.bytes().data();
  for (const auto& d : list) body.add(d.old ? &*d.old : nullptr, d.new_);
  EXPECT_EQ(body.bytes().data(), at);
  EXPECT_EQ(body.bytes(), encoding::encode_fixed(list));
}

}  // namespace upsert_cases
}  // namespace
}  // namespace ks::net
