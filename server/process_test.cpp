// The built program: the port on the first line, state kept across a restart, faults set
// through the admin route, a dropped connection.
#include <gtest/gtest.h>

#include "ks/model/meta_builders.h"
#include "support/test_server.h"
#include "test_client.h"

namespace server {
namespace {

using namespace ks::api;
namespace m = ks::model;

// Sends one signed request to the running process over HTTP and decodes the answer. Only the body
// is copied into the HttpResponse, since read_api_reply looks at nothing else; a test that cares
// about the status calls server.http itself.
template <class Route>
WireResult<RouteReply<Route>> send(const test_support::TestServer& s, const m::SecretKey& key,
                                   typename Route::Request req) {
  HttpRequest http = make_api_request<Route>(key, std::move(req));
  std::vector<std::pair<std::string, std::string>> headers(http.headers.begin(),
                                                           http.headers.end());
  auto reply = s.http(http.method, http.target, http.body, headers);
  HttpResponse r;
  r.body = reply.body;
  return read_api_reply<Route>(r);
}

TEST(ServerProcess, StateSurvivesRestartAndFaultsApply) {
  test_support::TestServer server;
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));

  m::Account alice{"alice", server.base_url(), m::SecretKey::generate()};
  auto root = *m::sign_file_metadata_with_account(*m::new_root_meta(alice), alice);
  auto made = send<NewAccountRoute>(server, alice.private_key,
                                    NewAccountRequestV2{"alice", alice.private_key.public_key(), root});
  // Two layers: the outer result says the bytes decoded, the inner one that the server did not
  // answer with an error.
  ASSERT_TRUE(made && *made);

  // Taken before the restart, because alice's account holds a URL with this port in it.
  const auto port = server.port();
  server.restart();
  EXPECT_EQ(server.port(), port);
  // The new process can only know alice from what the old one left on disk.
  auto key = send<GetPublicKeyRoute>(server, alice.private_key, GetPublicKeyRequest{"alice"});
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->key, alice.private_key.public_key());

  // The rule is spent after one request: the first call gets no HTTP response, seen as status 0,
  // and the next goes through.
  server.set_faults("/get-public-key drop times 1\n");
  auto dropped = server.http("GET", "/get-public-key", "x");
  EXPECT_EQ(dropped.status, 0);
  auto after = send<GetPublicKeyRoute>(server, alice.private_key, GetPublicKeyRequest{"alice"});
  EXPECT_TRUE(after && *after);
  EXPECT_THROW(server.set_faults("/x nonsense\n"), std::runtime_error);
  server.set_faults("");
}

}  // namespace
}  // namespace server
