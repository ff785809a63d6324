/*
 * Runs the document fetch against a real core in a temporary folder, with a loopback peer or a
 * counting transport in the server's place. All tests but the last build a Fixture, prepare the
 * replies, call the fetch and then look at three things: the result, what the store holds, and
 * which requests and pull events were seen. The replies must be in place before the fetch starts.
 * Reading the events also removes them, so each reading covers only what happened since the one
 * before.
 */
#include "ks/net/doc_fetch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ks/api/wire.h"
#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/core/test_support.h"
#include "ks/model/secret_key.h"
#include "ks/net/curl_transport.h"
#include "ks/net/loopback_peer.h"

namespace ks::net {
namespace {

using api::WireFormat;
using net::testing::LoopbackPeer;
using net::testing::PeerReply;
using PullEvent = core::sync_increment::PullingDocument;

// The order of the members matters, because they are destroyed in reverse: the core goes before
// the runtime it was started on, and the temporary folder goes last, when nothing uses its files
// any more.
struct Fixture {
  test::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt;
  std::optional<core::Ks> core;
  LoopbackPeer peer;
  std::optional<core::EventReceiver> rx;

  // Any failed step aborts the process instead of failing a test, since no assertion below would
  // mean anything without a working core. Without an account the core still starts, and a fetch
  // fails at the account lookup, before any request.
  explicit Fixture(bool with_account = true) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    auto built = runtime::Runtime::build({.workers = 1});
    if (!built) std::abort();
    rt = std::move(*built);
    core::Config c;
    c.writeable_path = (dir.path / "cli").string();
    c.client_type = core::ClientType::Cli;
    auto ks = start::init(c, *rt);
    if (!ks) std::abort();
    core.emplace(std::move(*ks));
    if (with_account) {
      // The account's address is the peer's, which is what sends the core's requests to the
      // loopback server. The key is made afresh for each fixture.
      auto cached = core->keychain.cache_account(
          model::Account{"alice", peer.url(), model::SecretKey::generate()});
      if (!cached) std::abort();
    }
    // Subscribed last, so that events sent while the core starts and the account is cached do not
    // show up in a test's list.
    rx.emplace(core::subscribe(core->events));
  }

  // Empties the receiver without waiting and keeps only the document pull events, in the order
  // they arrived. Other events are dropped for good, so a second call returns just the newer ones.
  std::vector<PullEvent> pull_events() {
    std::vector<PullEvent> out;
    while (auto e = rx->try_recv()) {
      if (auto* s = std::get_if<core::core_event::Sync>(&*e)) {
        if (auto* p = std::get_if<PullEvent>(&s->increment)) out.push_back(*p);
      }
    }
    return out;
  }
};

// Makes a body by hand, with plain text as its value and a fixed nonce of 12 bytes. Nothing is
// encrypted: the fetch stores and returns a body without opening it, so equality of the fields is
// all these tests need.
api::EncryptedDocument body(std::string_view text) {
  api::EncryptedDocument d;
  d.value = base::Bytes(text.begin(), text.end());
  d.nonce = base::Bytes(12, 7);
  return d;
}

PeerReply doc_reply(const api::EncryptedDocument& d) {
  return PeerReply::ok(api::encode_reply(
      WireFormat::Bincode, api::RouteReply<api::GetDocumentRoute>(api::GetDocumentResponse{d})));
}

// A refusal travels as a successful HTTP exchange whose encoded body holds the error side of the
// route's reply. It therefore exercises the decoding of endpoint errors, unlike a closed
// connection, which fails before there is any reply to decode.
PeerReply doc_error(api::GetDocumentError e) {
  return PeerReply::ok(api::encode_reply(
      WireFormat::Bincode,
      api::RouteReply<api::GetDocumentRoute>(
          std::unexpect, api::ServerErrorReply<api::GetDocumentError>::endpoint(e))));
}

// Fills the whole HMAC with one byte, so different arguments give different versions of a document
// and equal arguments give the same one.
model::Hmac hmac_of(std::uint8_t b) {
  model::Hmac h{};
  h.fill(b);
  return h;
}

TEST(FetchDoc, StoresAndReturnsTheBodyBetweenItsTwoEvents) {
  Fixture f;
  const auto id = base::Uuid::new_v4();
  const auto doc = body("sealed");
  f.peer.script(doc_reply(doc));
  auto r = fetch_doc(*f.core, id, hmac_of(1));
  ASSERT_TRUE(r) << base::debug_string(r.error());
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, doc);
  // Read back under the same pair, which shows that the returned body and the stored one are the
  // same.
  auto stored = f.core->docs.get_doc_file(id, hmac_of(1));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, doc);
  // This also empties the receiver, so the check for no events at the end of the test speaks for
  // the second fetch alone.
  EXPECT_EQ(f.pull_events(), (std::vector<PullEvent>{{id, true}, {id, false}}));
  const auto seen = f.peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/get-document");
  // The core's client reports the kind its configuration names.
  EXPECT_EQ(seen[0].header("X-Kestrelle-Client"), "cli");
  auto env = api::decode_envelope<api::GetDocumentRequest>(WireFormat::Bincode, seen[0].body);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->signed_request.timestamped_value.value,
            (api::GetDocumentRequest{id, hmac_of(1)}));

  // Stored now: nothing more is asked for, nothing announced.
  auto again = fetch_doc(*f.core, id, hmac_of(1));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The peer's list keeps growing over the test, so a size still at 1 means the second fetch sent
  // nothing.
  EXPECT_EQ(f.peer.requests().size(), 1u);
  EXPECT_TRUE(f.pull_events().empty());
}

TEST(FetchDoc, AStoredVersionNeedsNoAccount) {
  Fixture f(false);
  const auto id = base::Uuid::new_v4();
  ASSERT_TRUE(f.core->docs.write_doc_file(id, hmac_of(2), body("x")));
  auto r = fetch_doc(*f.core, id, hmac_of(2));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(f.pull_events().empty());

  // Another version of the same file does not count.
  auto other = fetch_doc(*f.core, id, hmac_of(3));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind().tag(), KsErrTag::AccountNonexistent);
  // The first event goes out before the account is looked up, so a missing account leaves one
  // event with no closing one, and no request.
  EXPECT_EQ(f.pull_events(), (std::vector<PullEvent>{{id, true}}));
  EXPECT_TRUE(f.peer.requests().empty());
}

// A body that fails the reader's check never reaches the store, and the fetch ends with the
// check's error.
TEST(FetchDoc, ABodyThatFailsTheCheckIsNotStored) {
  Fixture f;
  const auto id = base::Uuid::new_v4();
  f.peer.script(doc_reply(body("not the version asked for")));
  int looked = 0;
  auto r = fetch_doc(*f.core, id, hmac_of(4), [&](const api::EncryptedDocument&) -> Result<void> {
    ++looked;
    return fail(KsErrKind::unexpected("hmac mismatch"));
  });
  ASSERT_FALSE(r);
  // The check must have run exactly once; a count of 0 would mean the error came from somewhere
  // else.
  EXPECT_EQ(looked, 1);
  ASSERT_NE(r.error().kind().unexpected_text(), nullptr);
  EXPECT_EQ(*r.error().kind().unexpected_text(), "hmac mismatch");
  EXPECT_FALSE(f.core->docs.doc_file_exists(id, hmac_of(4)));
  EXPECT_EQ(f.pull_events(), (std::vector<PullEvent>{{id, true}}));
}

// Three cases are refusals decoded from a reply and the fourth is a connection closed before any
// reply. Exceeded bandwidth has no kind of its own here and ends as Unexpected. All four leave the
// store without the version and send only the first event.
TEST(FetchDoc, ServerRefusalsBecomeTheirKinds) {
  struct Case {
    PeerReply reply;
    KsErrTag kind;
  };
  const std::vector<Case> cases = {
      {doc_error(api::GetDocumentError::DocumentNotFound), KsErrTag::FileNonexistent},
      {doc_error(api::GetDocumentError::NotPermissioned), KsErrTag::InsufficientPermission},
      {doc_error(api::GetDocumentError::BandwidthExceeded), KsErrTag::Unexpected},
      {PeerReply::close_before_head(), KsErrTag::ServerUnreachable},
  };
  for (const auto& c : cases) {
    // A new core and peer for every case, so that requests, events and stored files of one case
    // cannot affect the next.
    Fixture f;
    f.peer.script(c.reply);
    const auto id = base::Uuid::new_v4();
    auto r = fetch_doc(*f.core, id, hmac_of(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind().tag(), c.kind) << base::debug_string(r.error());
    EXPECT_FALSE(f.core->docs.doc_file_exists(id, hmac_of(5)));
    EXPECT_EQ(f.pull_events(), (std::vector<PullEvent>{{id, true}}));
  }
}

TEST(FetchDocs, YieldsEveryIdInEntryOrder) {
  Fixture f;
  std::vector<DocFetch> entries;
  for (std::uint8_t i = 0; i < 5; ++i) entries.push_back({base::Uuid::new_v4(), hmac_of(i), {}});
  // One of the five versions is already stored, so four requests are expected below, while its id
  // must still appear in second place.
  ASSERT_TRUE(f.core->docs.write_doc_file(entries[1].id, entries[1].hmac, body("kept")));
  // The same default reply serves every request, because with three fetches at a time the order in
  // which they reach the peer is not fixed.
  f.peer.set_default(doc_reply(body("fetched")));
  auto ids = fetch_docs(*f.core, entries, 3);
  ASSERT_TRUE(ids) << base::debug_string(ids.error());
  std::vector<base::Uuid> want;
  for (const auto& e : entries) want.push_back(e.id);
  EXPECT_EQ(*ids, want);
  EXPECT_EQ(f.peer.requests().size(), 4u);
  for (const auto& e : entries) EXPECT_TRUE(f.core->docs.doc_file_exists(e.id, e.hmac));
  EXPECT_TRUE(fetch_docs(*f.core, {}, 3));
}

// With a limit of 1 the replies meet the entries in order: entries 0 and 1 are stored, entry 2 is
// refused, and entries 3 and 4 are never asked for, which makes 3 requests. The default reply
// would let a stray fourth request succeed, and the count would show it.
TEST(FetchDocs, TheFirstFailureEndsTheStage) {
  Fixture f;
  std::vector<DocFetch> entries;
  for (std::uint8_t i = 0; i < 5; ++i) entries.push_back({base::Uuid::new_v4(), hmac_of(i), {}});
  f.peer.script(doc_reply(body("a")));
  f.peer.script(doc_reply(body("b")));
  f.peer.script(doc_error(api::GetDocumentError::DocumentNotFound));
  f.peer.set_default(doc_reply(body("never")));
  auto r = fetch_docs(*f.core, entries, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind().tag(), KsErrTag::FileNonexistent);
  EXPECT_EQ(f.peer.requests().size(), 3u);
  EXPECT_TRUE(f.core->docs.doc_file_exists(entries[0].id, entries[0].hmac));
  EXPECT_TRUE(f.core->docs.doc_file_exists(entries[1].id, entries[1].hmac));
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_FALSE(f.core->docs.doc_file_exists(entries[i].id, entries[i].hmac));
  }
}

// The download succeeded but the store cannot take the body: the store's error, nothing under
// the version's name, and no second event.
TEST(FetchDoc, AStoreFailureAfterTheDownloadIsTheStoresError) {
  Fixture f;
  const std::filesystem::path documents = f.dir.path / "cli" / "documents";
  std::filesystem::remove_all(documents);
  // A plain file now stands where the documents folder was, so no file can be created beneath that
  // path.
  std::ofstream(documents) << "not a folder";
  // A direct write fails in the same way and supplies the error kind to compare with, so the test
  // does not depend on which kind the store picks.
  const auto direct = f.core->docs.write_doc_file(base::Uuid::new_v4(), hmac_of(6), body("x"));
  ASSERT_FALSE(direct);

  const auto id = base::Uuid::new_v4();
  f.peer.script(doc_reply(body("fetched")));
  auto r = fetch_doc(*f.core, id, hmac_of(7));
  ASSERT_FALSE(r);
  // One request shows that the download took place and that the failure came after it.
  EXPECT_EQ(f.peer.requests().size(), 1u);
  EXPECT_EQ(r.error().kind(), direct.error().kind()) << base::debug_string(r.error());
  EXPECT_FALSE(f.core->docs.doc_file_exists(id, hmac_of(7)));
  EXPECT_EQ(f.pull_events(), (std::vector<PullEvent>{{id, true}}));
}

TEST(FetchDocs, AnEmptyListAsksForNothing) {
  Fixture f;
  auto r = fetch_docs(*f.core, {}, 2);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(f.peer.requests().empty());
  EXPECT_TRUE(f.pull_events().empty());
}

// Answers every document request itself and counts the exchanges open at once. The version
// `failing` is refused at once; the others are answered after a pause, so that a refusal is
// seen while they are still open.
class DocFetchCountingTransport final : public HttpTransport {
 public:
  explicit DocFetchCountingTransport(std::optional<base::Uuid> failing) : failing_(failing) {}

  std::expected<HttpReply, TransportError> send(HttpRequest request) const override {
    // The count includes this exchange. The loop raises the peak only if it is still lower: with 2
    // open and a peak of 1 it stores 2, but if another thread has stored 3 meanwhile, the failed
    // exchange reloads 3 into `most` and the loop ends.
    const int open = ++open_;
    int most = most_.load();
    while (open > most && !most_.compare_exchange_weak(most, open)) {
    }
    auto env =
        api::decode_envelope<api::GetDocumentRequest>(WireFormat::Bincode, request.body.bytes());
    if (!env) std::abort();
    const base::Uuid id = env->signed_request.timestamped_value.value.id;
    {
      std::lock_guard lock(mu_);
      asked_.push_back(id);
    }
    const bool refuse = failing_ && id == *failing_;
    if (!refuse) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Lowered before returning, so a worker that goes straight on to its next entry is not counted
    // twice and the peak cannot pass the limit by mistake.
    --open_;
    PeerReply reply =
        refuse ? doc_error(api::GetDocumentError::DocumentNotFound) : doc_reply(body("b"));
    // The status is 200 for a refusal too, as the error is carried inside the body.
    return HttpReply{200, std::move(reply.body), std::chrono::steady_clock::now()};
  }

  int most_open() const { return most_.load(); }
  std::vector<base::Uuid> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::optional<base::Uuid> failing_;
  // Mutable because send is const in the interface, and atomic because several workers call it at
  // once. The list of ids has the mutex instead.
  mutable std::atomic<int> open_{0};
  mutable std::atomic<int> most_{0};
  mutable std::mutex mu_;
  mutable std::vector<base::Uuid> asked_;
};

TEST(FetchDocs, NeverMoreThanTheLimitInFlight) {
  Fixture f;
  auto transport = std::make_shared<DocFetchCountingTransport>(std::nullopt);
  // Takes the peer out of the path. The fixture's account is still needed, as the fetch looks it
  // up before it sends.
  f.core->client.http = transport;
  std::vector<DocFetch> entries;
  for (std::uint8_t i = 0; i < 5; ++i) entries.push_back({base::Uuid::new_v4(), hmac_of(i), {}});
  auto r = fetch_docs(*f.core, entries, 2);
  ASSERT_TRUE(r) << base::debug_string(r.error());
  EXPECT_EQ(r->size(), 5u);
  EXPECT_EQ(transport->asked().size(), 5u);
  // Only the upper bound is the rule under test. The lower one shows that the transport was used,
  // without demanding that two exchanges really overlapped.
  EXPECT_GE(transport->most_open(), 1);
  EXPECT_LE(transport->most_open(), 2);
}

// With two in flight and the second refused, the stage ends with that refusal and the entries
// behind it are never asked for.
TEST(FetchDocs, ARefusalStopsTheEntriesNotYetStarted) {
  Fixture f;
  std::vector<DocFetch> entries;
  for (std::uint8_t i = 0; i < 5; ++i) entries.push_back({base::Uuid::new_v4(), hmac_of(i), {}});
  auto transport = std::make_shared<DocFetchCountingTransport>(entries[1].id);
  f.core->client.http = transport;
  auto r = fetch_docs(*f.core, entries, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind().tag(), KsErrTag::FileNonexistent);
  const auto asked = transport->asked();
  EXPECT_LE(transport->most_open(), 2);
  // Entry 2 is left out on purpose: it may have been started if entry 0 finished before the
  // refusal of entry 1 was recorded.
  for (std::size_t i : {3u, 4u}) {
    EXPECT_EQ(std::count(asked.begin(), asked.end(), entries[i].id), 0) << i;
    EXPECT_FALSE(f.core->docs.doc_file_exists(entries[i].id, entries[i].hmac)) << i;
  }
}

TEST(FetchDocs, LimitIsTheProcessorCount) {
  const unsigned n = std::thread::hardware_concurrency();
  EXPECT_EQ(fetch_limit(), n == 0 ? 4u : n);
}

}  // namespace
}  // namespace ks::net
