// A document whose body this device never had: the read asks the local server for it, checks it
// against the metadata's HMAC, and stores it only when it matches.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ks/core/ks.h"
#include "ks/core/test_support.h"
#include "ks/core/transactions.h"
#include "ks/net/endpoints.h"
#include "ks/service/account.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "support/core_device.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
namespace m = ks::model;
namespace net = ks::net;
namespace svc = ks::service;
using base::Bytes;
using base::Uuid;

Bytes fetch_test_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// One device: a core over a data directory of its own. (Two handles may share a directory, but a
// second device is what a fetch is for.)
struct FetchTestDevice : test_support::CoreDevice {
  m::SignedMeta local_meta(const Uuid& id) const {
    auto tx = ks::core::ro_transaction(*core);
    return *tx->table<ks::core::kLocalMetadata>().get(id);
  }
  m::Account account() const { return **core->keychain.cached_account(); }
};

// The sync's progress events among everything queued since the receiver was made.
std::vector<ks::core::CoreEvent> fetch_test_progress(ks::core::EventReceiver& rx) {
  std::vector<ks::core::CoreEvent> out;
  while (auto e = rx.try_recv()) {
    if (std::holds_alternative<ks::core::core_event::Sync>(*e)) out.push_back(std::move(*e));
  }
  return out;
}

ks::core::CoreEvent fetch_test_pull(const Uuid& id, bool started) {
  return ks::core::core_event::Sync{ks::core::sync_increment::PullingDocument{id, started}};
}

TEST(DocumentsFetch, AMissingBodyComesFromTheServerCheckedAndStored) {
  test_support::TestServer server;

  // The writing device creates two documents and sends them the way a push will: the new
  // metadata first, then each body with its document change.
  FetchTestDevice writer;
  ASSERT_TRUE(svc::create_account(*writer.core, "alice", server.base_url(), false));
  const m::Account account = writer.account();
  const Uuid root = svc::root(*writer.core)->id;
  const Uuid notes = svc::create_file(*writer.core, "notes.md", root, m::file_type::Document{})->id;
  const Uuid forged =
      svc::create_file(*writer.core, "forged.md", root, m::file_type::Document{})->id;
  const m::SignedMeta notes_created = writer.local_meta(notes);
  const m::SignedMeta forged_created = writer.local_meta(forged);
  auto upserted =
      ks::net::send_file_metadata(writer.core->client, account,
                              {{std::nullopt, notes_created}, {std::nullopt, forged_created}});
  ASSERT_TRUE(upserted) << base::debug_string(upserted.error());

  const Bytes content = fetch_test_bytes(std::string(2000, 'k') + "\nkestrelle notes\n");
  ASSERT_TRUE(svc::write_document(*writer.core, notes, content));
  const m::SignedMeta notes_written = writer.local_meta(notes);
  const m::Hmac notes_hmac = *m::meta_doc_hmac(ks::tree::meta_of(notes_written));
  auto sent =
      ks::net::send_document_content(writer.core->client, account, {notes_created, notes_written},
                                 *writer.core->docs.get_doc_file(notes, notes_hmac));
  ASSERT_TRUE(sent) << base::debug_string(sent.error());

  // The second document's metadata names one content while the server holds a body of another,
  // of the same length, encrypted under the right key: only the HMAC can tell them apart.
  ASSERT_TRUE(svc::write_document(*writer.core, forged, fetch_test_bytes("forged content")));
  const m::Hmac forged_body_hmac = *m::meta_doc_hmac(ks::tree::meta_of(writer.local_meta(forged)));
  ASSERT_TRUE(svc::write_document(*writer.core, forged, fetch_test_bytes("honest content")));
  const m::SignedMeta forged_written = writer.local_meta(forged);
  const m::Hmac forged_hmac = *m::meta_doc_hmac(ks::tree::meta_of(forged_written));
  sent = ks::net::send_document_content(writer.core->client, account, {forged_created, forged_written},
                                    *writer.core->docs.get_doc_file(forged, forged_body_hmac));
  ASSERT_TRUE(sent) << base::debug_string(sent.error());

  // The reading device signs in with the key and takes the server's metadata as a pull would;
  // its store holds no body.
  FetchTestDevice reader;
  ASSERT_TRUE(svc::import_account(*reader.core, *svc::export_account_private_key(*writer.core),
                                  server.base_url()));
  auto updates = ks::net::fetch_updates(reader.core->client, account, 0);
  ASSERT_TRUE(updates) << base::debug_string(updates.error());
  {
    auto tx = ks::core::rw_transaction(*reader.core);
    ASSERT_TRUE(tx);
    for (auto& meta : updates->file_metadata) {
      const Uuid id = ks::tree::signed_id(meta);
      ASSERT_TRUE((*tx)->table<ks::core::kBaseMetadata>().insert(id, std::move(meta)));
    }
    ASSERT_TRUE((*tx)->table<ks::core::kRoot>().set(root));
    ASSERT_TRUE((*tx)->table<ks::core::kLastSynced>().set(
        static_cast<std::int64_t>(updates->as_of_metadata_version)));
    ASSERT_TRUE(tx->commit());
  }
  ASSERT_FALSE(reader.core->docs.doc_file_exists(notes, notes_hmac));

  auto rx = ks::core::subscribe(reader.core->events);
  auto read = svc::read_document_with_hmac(*reader.core, notes, true);
  ASSERT_TRUE(read) << base::debug_string(read.error());
  EXPECT_EQ(read->hmac, notes_hmac);
  EXPECT_EQ(read->content, content);
  EXPECT_TRUE(reader.core->docs.doc_file_exists(notes, notes_hmac));
  EXPECT_EQ(fetch_test_progress(rx),
            (std::vector<ks::core::CoreEvent>{fetch_test_pull(notes, true),
                                              fetch_test_pull(notes, false)}));

  // Stored now: the next read stays on this device, even with the server gone quiet.
  server.set_faults("/get-document drop\n");
  EXPECT_EQ(*svc::read_document(*reader.core, notes, false), content);
  EXPECT_TRUE(fetch_test_progress(rx).empty());
  server.set_faults("");

  // The body that does not match is refused and kept out of the store, every time it is asked.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto refused = svc::read_document(*reader.core, forged, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ks::KsErrKind::crypto(ks::CryptoError::HmacVerification));
    EXPECT_EQ(refused.error().user_text(), "unexpected crypto error: HmacVerification(MacError)");
    EXPECT_FALSE(reader.core->docs.doc_file_exists(forged, forged_hmac));
    EXPECT_EQ(fetch_test_progress(rx),
              (std::vector<ks::core::CoreEvent>{fetch_test_pull(forged, true)}));
  }

  // The server's refusals reach the reader by their kinds; none leaves a body behind.
  const struct {
    const char* faults;
    ks::KsErrTag kind;
  } refusals[] = {
      {"/get-document endpoint DocumentNotFound times 1\n", ks::KsErrKind::FileNonexistent},
      {"/get-document endpoint NotPermissioned times 1\n", ks::KsErrKind::InsufficientPermission},
      {"/get-document error ClientUpdateRequired times 1\n", ks::KsErrKind::ClientUpdateRequired},
      {"/get-document error InternalError times 1\n", ks::KsErrKind::Unexpected},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.faults);
    server.set_faults(r.faults);
    auto failed = svc::read_document(*reader.core, forged, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), r.kind) << base::debug_string(failed.error());
    EXPECT_FALSE(reader.core->docs.doc_file_exists(forged, forged_hmac));
    EXPECT_EQ(fetch_test_progress(rx),
              (std::vector<ks::core::CoreEvent>{fetch_test_pull(forged, true)}));
  }

  server.stop();
  auto unreachable = svc::read_document(*reader.core, forged, false);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind(), ks::KsErrKind::ServerUnreachable);
  // What was fetched before stays readable without the server.
  EXPECT_EQ(*svc::read_document(*reader.core, notes, false), content);
}

}  // namespace
