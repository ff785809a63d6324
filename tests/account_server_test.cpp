// Account creation, import and lookups of the core against the local server.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ks/core/ks.h"
#include "ks/core/test_support.h"
#include "ks/core/transactions.h"
#include "ks/model/account_phrase.h"
#include "ks/net/endpoints.h"
#include "ks/service/account.h"
#include "ks/service/account_text.h"
#include "ks/service/account_welcome.h"
#include "ks/service/documents.h"
#include "ks/service/paths.h"
#include "ks/service/welcome_contents.h"
#include "support/core_device.h"
#include "support/test_server.h"

namespace {

namespace m = ks::model;
namespace svc = ks::service;

using Core = test_support::CoreDevice;

// Follows one account through several cores, each standing for a separate device, so what they
// agree on has to pass through the server or the exported key.
TEST(AccountServer, CreateImportByKeyAndPhraseLookupsAndRestart) {
  test_support::TestServer server;
  Core first;
  auto account = svc::create_account(*first.core, "Alice", server.base_url(), false);
  ASSERT_TRUE(account) << base::debug_string(account.error());
  EXPECT_EQ(account->username, "alice");

  // The name is taken now, whatever its case.
  Core taken;
  // Uses another core because the first already holds an account; here the refusal has to be about
  // the name.
  auto again = svc::create_account(*taken.core, "ALICE", server.base_url(), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ks::KsErrKind::UsernameTaken);

  const std::string key = *svc::export_account_private_key(*first.core);
  Core by_key;
  // The added newline stands for a key pasted with its line end, which import must accept.
  auto imported = svc::import_account(*by_key.core, key + "\n", server.base_url());
  ASSERT_TRUE(imported) << base::debug_string(imported.error());
  EXPECT_EQ(*imported, *account);

  const auto words = *svc::export_account_phrase(*first.core);
  std::string phrase;
  // Leaves a space after the last word as well, so import has to cope with that too.
  for (auto w : words) phrase += std::string(w) + " ";
  Core by_phrase;
  auto from_phrase = svc::import_account(*by_phrase.core, phrase, server.base_url());
  ASSERT_TRUE(from_phrase) << base::debug_string(from_phrase.error());
  EXPECT_EQ(*from_phrase, *account);

  // Lookups both ways, signed by the account itself.
  auto pk = ks::net::fetch_public_key(first.core->client, *account, "alice");
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->key, m::account_public_key(*account));
  auto name =
      ks::net::fetch_username(first.core->client, *account, m::account_public_key(*account));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->username, "alice");

  // An unknown key is no account.
  Core stranger;
  // The key is well formed but was never registered, so the import fails on the lookup and not on
  // reading the text.
  auto unknown = svc::import_account(
      *stranger.core, svc::account_key_text(m::SecretKey::generate()), server.base_url());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ks::KsErrKind::AccountNonexistent);

  // The server keeps the account across a restart.
  server.restart();
  // A new core holds nothing of the account, so the import works from the key and what the server
  // kept over the restart.
  Core after;
  auto restored = svc::import_account(*after.core, key, server.base_url());
  ASSERT_TRUE(restored) << base::debug_string(restored.error());
  EXPECT_EQ(restored->username, "alice");
}

TEST(AccountServer, UnreachableServer) {
  std::string url;
  {
    // The server lives only in this block. Its URL outlasts it, which gives a well-formed address
    // where nothing answers any more.
    test_support::TestServer server;
    url = server.base_url();
  }
  Core core;
  auto r = svc::create_account(*core.core, "bob", url, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ks::KsErrKind::ServerUnreachable);
  // Runs on the core whose creation just failed: that attempt must leave nothing behind that
  // changes the error an import gets.
  auto i = svc::import_account(*core.core, svc::account_key_text(m::SecretKey::generate()), url);
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().kind(), ks::KsErrKind::ServerUnreachable);
}

}  // namespace

namespace welcome_test {

// "a" is of the variant with the samples folder: its six files are made, written and synced by
// account creation, so a second device of the account sees them after its first pull.
TEST(AccountServer, WelcomeDocumentsAreWrittenAndSyncedByAccountCreation) {
  test_support::TestServer server;
  // Guards the test's premise: the variant follows from the name, and the file list below holds
  // for variant 3 only. The account is created as "A", which is lower-cased to "a" first.
  ASSERT_EQ(svc::welcome_variant("a"), 3);
  Core first;
  auto account = svc::create_account(*first.core, "A", server.base_url(), true);
  ASSERT_TRUE(account) << base::debug_string(account.error());
  {
    // An empty local table means no change is still waiting to be pushed. The block ends the read
    // transaction before the core is used again.
    auto tx = ks::core::ro_transaction(*first.core);
    EXPECT_TRUE(tx->table<ks::core::kLocalMetadata>().get().empty()) << "everything was pushed";
  }

  Core second;
  ASSERT_TRUE(svc::import_account(*second.core, *svc::export_account_private_key(*first.core),
                                  server.base_url()));
  // The second core made none of these files itself, so whatever it lists after this sync came
  // from the server.
  ASSERT_TRUE(second.core->sync());
  auto paths = svc::list_paths_with_ids(*second.core, std::nullopt);
  ASSERT_TRUE(paths);
  // Keyed by path, so the names come out sorted and the comparison does not depend on the order of
  // the listing. The ids serve the reads further down.
  std::map<std::string, base::Uuid> by_path;
  for (const auto& [id, p] : *paths) by_path[p] = id;
  std::vector<std::string> names;
  for (const auto& [p, id] : by_path) names.push_back(p);
  EXPECT_EQ(names, (std::vector<std::string>{"/", "/samples/", "/samples/bitcoin.pdf",
                                             "/samples/drawing.svg", "/samples/journal.md",
                                             "/samples/todo.md", "/welcome.md"}));
  // A failed read is reported with its path and gives an empty string, so the checks that follow
  // fail without touching a missing value. A path that was not listed makes at() throw.
  auto read = [&](const std::string& p) {
    auto b = svc::read_document(*second.core, by_path.at(p), false);
    EXPECT_TRUE(b) << p;
    return b ? std::string(b->begin(), b->end()) : std::string();
  };
  EXPECT_EQ(read("/samples/todo.md"), svc::welcome_todo());
  EXPECT_TRUE(read("/samples/bitcoin.pdf").starts_with("%PDF-1.4\n"));
  EXPECT_TRUE(read("/samples/bitcoin.pdf").ends_with("%%EOF\n"));
  EXPECT_EQ(read("/samples/drawing.svg"), svc::welcome_drawing());
  const std::string journal = read("/samples/journal.md");
  // The journal carries the date of its creation, so its text cannot be compared whole. Its length
  // can: the sample date has eight characters, as has any other date in that form.
  EXPECT_EQ(journal.size(), svc::welcome_journal("26-03-14").size()) << journal;
  EXPECT_EQ(journal.find("{date}"), std::string::npos);
  const std::string page = read("/welcome.md");
  // The links are relative to the page in the root, so each must match one of the paths listed
  // above.
  for (const char* link : {"(samples/todo.md)", "(samples/journal.md)", "(samples/bitcoin.pdf)",
                           "(samples/drawing.svg)"})
    EXPECT_NE(page.find(link), std::string::npos) << link;
  EXPECT_NE(page.find("\r\n"), std::string::npos) << "CRLF line ends";
}

TEST(AccountServer, WelcomeVariantZeroWritesNothingAndDoesNotSync) {
  test_support::TestServer server;
  // The welcome documents are asked for below, so it is this variant, not the flag, that leaves
  // the account without them.
  ASSERT_EQ(svc::welcome_variant("alice"), 0);
  Core first;
  // A server that refuses every pull: creation succeeds because variant 0 runs no sync.
  server.set_faults("/get-updates-v2 error InternalError\n");
  auto account = svc::create_account(*first.core, "alice", server.base_url(), true);
  ASSERT_TRUE(account) << base::debug_string(account.error());
  auto paths = svc::list_paths_with_ids(*first.core, std::nullopt);
  ASSERT_TRUE(paths);
  // The one path is the root, which account creation makes in any case.
  EXPECT_EQ(paths->size(), 1u);
}

}  // namespace welcome_test
