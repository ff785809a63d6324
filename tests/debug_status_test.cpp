// The integrity check, the debug information and its upload after a sync, on real data
// directories against the local server; and the `debug` commands of the built program.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/debug.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/model/user_lists.h"
#include "ks/service/account.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/files_frame.h"
#include "ks/tree/tree_keys.h"
#include "ks/model/secret_filename.h"
#include "ks/service/debug_info.h"
#include "ks/service/integrity.h"
#include "support/cli_runner.h"
#include "support/core_device.h"
#include "support/test_server.h"

namespace debug_status_test {
namespace {

namespace fs = std::filesystem;
namespace m = ks::model;
namespace st = ks::service;
namespace svc = ks::service;
using base::Uuid;
using test_support::CliSession;
using test_support::describe;

// Creating the account makes the root folder that doc() later uses as the parent. Setup failures
// are reported with EXPECT, because gtest's ASSERT macros return from the function and so don't
// compile in a constructor or in a function that returns a value, as doc() does.
struct Device : test_support::CoreDevice {
  explicit Device(const test_support::TestServer& server, const std::string& name = "alice") {
    auto made = svc::create_account(*core, name, server.base_url(), false);
    EXPECT_TRUE(made) << base::debug_string(made.error());
    root = svc::root(*core)->id;
  }
  Uuid doc(const std::string& name, const std::string& text) {
    auto f = svc::create_file(*core, name, root, m::file_type::Document{});
    EXPECT_TRUE(f);
    // Empty text skips the write altogether, so the file is one that was created and never stored
    // to. The integrity tests rely on this to get EmptyFile.
    if (!text.empty()) {
      EXPECT_TRUE(svc::write_document(*core, f->id, base::to_bytes(text)));
    }
    return f->id;
  }
  // Rewrites a file's local metadata behind the services' back.
  void tamper(const Uuid& id, const std::function<void(m::Meta&)>& change) {
    // The stored record is reached through a const pointer, so a copy is changed and inserted
    // again under the same id. Only the inner metadata value changes; nothing here signs the
    // record again. A failed ASSERT returns from this helper alone, and the calling test goes on.
    auto tx = ks::core::rw_transaction(*core);
    ASSERT_TRUE(tx);
    auto& local = (*tx)->table<ks::core::kLocalMetadata>();
    const auto* found = local.get(id);
    ASSERT_TRUE(found);
    m::SignedMeta s = *found;
    change(s.timestamped_value.value);
    ASSERT_TRUE(local.insert(id, s));
    ASSERT_TRUE(tx->commit());
  }
  Uuid root;
};

// Reduces a check to one comparable word. A result that holds warnings is still "Ok", since only
// an error has a kind; tests that care about warnings must look at the list itself.
std::string kind_of(const ks::Result<std::vector<st::IntegrityWarning>>& r) {
  return r ? "Ok" : base::debug_string(r.error().kind());
}

TEST(Integrity, ACleanRepositoryPassesAndDocumentsAreChecked) {
  test_support::TestServer server;
  Device d(server);
  d.doc("notes.md", "words");
  const Uuid empty = d.doc("empty.md", "");
  // The byte 0xFF can't occur anywhere in UTF-8, so this body is sure to fail decoding.
  const Uuid bad = d.doc("bad.txt", std::string("\xff\xfe"));
  d.doc("drawing.svg", "");            // not text: never read
  d.doc("md", "");                      // the whole name is the extension
  d.doc("NOTES.MD", std::string("\xff"));  // the comparison is exact: not read
  // This document is empty as well, so it would add a fourth warning if deleted documents were
  // read.
  auto gone = d.doc("gone.md", "");
  ASSERT_TRUE(svc::delete_file(*d.core, gone));

  auto quick = st::test_repo_integrity(*d.core, false);
  ASSERT_TRUE(quick) << base::debug_string(quick.error());
  EXPECT_TRUE(quick->empty()) << "no document is read without check_docs";

  auto full = st::test_repo_integrity(*d.core, true);
  ASSERT_TRUE(full) << base::debug_string(full.error());
  std::vector<std::string> got;
  for (const auto& w : *full) got.push_back(base::debug_string(w));
  // The order of the warnings is not part of what is tested: the list is sorted for a stable
  // failure message, and each expected warning is searched for. The three are empty.md, md and
  // bad.txt.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {"EmptyFile(" + empty.to_string() + ")",
                                   "InvalidUTF8(" + bad.to_string() + ")"};
  // "md" is empty too.
  EXPECT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  for (const auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w;
}

TEST(Integrity, BrokenTreesFailWithTheirKind) {
  test_support::TestServer server;
  {
    Device d(server);
    const Uuid a = d.doc("a.md", "x");
    const Uuid b = d.doc("b.md", "y");
    // b takes a's encrypted name: two files of one name in one folder.
    m::SecretFileName name;
    {
      // The name is copied out to a variable of the outer scope, so this read transaction has
      // ended by the time tamper() opens its write transaction.
      auto tx = ks::core::ro_transaction(*d.core);
      name = m::meta_name(ks::tree::meta_of(*tx->table<ks::core::kLocalMetadata>().get(a)));
    }
    d.tamper(b, [&](m::Meta& meta) { m::meta_name(meta) = name; });
    auto r = st::test_repo_integrity(*d.core, false);
    ASSERT_FALSE(r);
    // Validation carries a detail, so only the tag of the kind is compared, and the kind of
    // conflict is looked for in the printed error.
    EXPECT_EQ(r.error().kind().tag(), ks::KsErrKind::Validation) << base::debug_string(r.error());
    EXPECT_NE(base::debug_string(r.error()).find("PathConflict"), std::string::npos)
        << base::debug_string(r.error());
  }
  // The first element spells out the pair type so that the braced list can be deduced; further
  // cases can be added with plain braces.
  for (const auto& [bad_name, kind] : {std::pair<std::string, std::string>{"a/b", "FileNameContainsSlash"},
                                       {"", "FileNameEmpty"}}) {
    // The size of the bad name keeps the account names apart on the one server: "a/b" gives carol3
    // and the empty name gives carol0. The block above already took alice.
    Device d(server, "carol" + std::to_string(bad_name.size()));
    const Uuid a = d.doc("a.md", "x");
    ASSERT_TRUE(svc::delete_file(*d.core, a)) << "deleted files are checked too";
    m::SecretFileName name;
    {
      auto tx = ks::core::ro_transaction(*d.core);
      auto tree = svc::local_view(tx.db());
      auto keychain = d.core->keychain;
      auto key = ks::tree::decrypt_key(tree, a, keychain);
      auto parent_key = ks::tree::decrypt_key(tree, d.root, keychain);
      ASSERT_TRUE(key && parent_key);
      // The bad name is encrypted with the file's real key and its parent's, so it decrypts
      // normally and the check gets as far as judging the plain text.
      auto made = m::encrypt_file_name(bad_name, *key, *parent_key);
      ASSERT_TRUE(made);
      name = *made;
    }
    d.tamper(a, [&](m::Meta& meta) { m::meta_name(meta) = name; });
    EXPECT_EQ(kind_of(st::test_repo_integrity(*d.core, false)), kind) << bad_name;
  }
  {
    // A completed sync recorded and no root: before anything else, the account included.
    test_support::CoreDevice fresh;
    {
      // This device has no account either, so the result shows which check comes first: the sync
      // time alone turns AccountNonexistent into RootNonexistent.
      auto tx = ks::core::rw_transaction(*fresh.core);
      ASSERT_TRUE(tx);
      ASSERT_TRUE((*tx)->table<ks::core::kLastSynced>().set(1234));
      ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(kind_of(st::test_repo_integrity(*fresh.core, true)), "RootNonexistent");
    test_support::CoreDevice never_synced;
    EXPECT_EQ(kind_of(st::test_repo_integrity(*never_synced.core, true)), "AccountNonexistent");
  }
}

// Counts the stored uploads by the key "ks_id" in the server's listing, quotes included. Each
// search starts one character past the last hit, so the loop moves on and ends at npos.
std::size_t uploads(const test_support::TestServer& server) {
  auto r = server.http("GET", "/__admin/debug-info");
  EXPECT_EQ(r.status, 200) << r.body;
  std::size_t n = 0;
  for (std::size_t at = r.body.find("\"ks_id\""); at != std::string::npos;
       at = r.body.find("\"ks_id\"", at + 1))
    ++n;
  return n;
}

// Gives -1 when no mark was ever stored, which keeps that state apart from a stored 0, the mark
// left by an upload made when there were no panic reports.
std::int64_t stored_mark(const ks::core::Ks& core) {
  auto tx = ks::core::ro_transaction(core);
  return tx->table<ks::core::kLastExtractedPanic>().get().value_or(-1);
}

TEST(DebugInfo, TheRecordAndItsForms) {
  test_support::TestServer server;
  Device d(server);
  auto first = st::debug_info(*d.core, true);
  ASSERT_TRUE(first) << base::debug_string(first.error());
  EXPECT_EQ(first->name, "alice");
  EXPECT_EQ(first->server_url, server.base_url());
  EXPECT_EQ(first->ks_version, "26.12.2");
  EXPECT_EQ(first->rust_triple, st::rust_triple());
  EXPECT_EQ(first->ks_dir, d.dir.str());
  // The text is a prefix, a space and the printed result. With documents checked the prefix is
  // empty, hence the leading space; without them it is "doc checks skipped", as the second call
  // shows.
  EXPECT_EQ(first->integrity, " Ok([])");
  EXPECT_FALSE(first->is_syncing);
  EXPECT_TRUE(first->panics.empty());
  EXPECT_TRUE(first->last_synced == "just now") << first->last_synced;
  EXPECT_TRUE(first->status.starts_with("Status { offline: false, ")) << first->status;
  EXPECT_TRUE(std::regex_match(first->time,
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d)")))
      << first->time;
  auto second = st::debug_info(*d.core, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ks_id, first->ks_id) << "the client id is made once";
  EXPECT_EQ(second->integrity, "doc checks skipped Ok([])");

  const std::string json = st::debug_info_pretty_json(*second);
  EXPECT_TRUE(json.starts_with("{\n  \"ks_id\": \"" + first->ks_id.to_string() + "\",\n  \"time\": "))
      << json;
  EXPECT_NE(json.find("\n  \"is_syncing\": false,\n  \"status\": \"Status { offline: false, "),
            std::string::npos)
      << json;
  // The status text holds quotes of its own, so in the JSON each must appear with a backslash
  // before it.
  EXPECT_NE(json.find("readable: \\\"1 KB\\\""), std::string::npos) << "quotes escaped: " << json;
  EXPECT_TRUE(json.ends_with("\",\n  \"panics\": []\n}")) << json;

  // Panic reports come whole, newest first; one that is not UTF-8 does not hide the others.
  std::ofstream(d.dir.path / "panic---2025-01-01---00-00-00.log") << "older report";
  std::ofstream(d.dir.path / "panic---2025-06-01---00-00-00.log", std::ios::binary)
      << "bad \xff report";
  auto with_panics = st::debug_info(*d.core, true);
  ASSERT_TRUE(with_panics) << base::debug_string(with_panics.error());
  ASSERT_EQ(with_panics->panics.size(), 2u);
  // The invalid byte 0xFF comes back as EF BF BD, the UTF-8 form of the replacement character
  // U+FFFD, and a mark in front tells the reader that the text was altered.
  EXPECT_EQ(with_panics->panics[0], std::string(st::kLossyPanicMark) + "bad \xef\xbf\xbd report");
  EXPECT_EQ(with_panics->panics[1], "older report");
  EXPECT_NE(st::debug_info_pretty_json(*with_panics).find(
                "  \"panics\": [\n    \"[this report is not valid UTF-8"),
            std::string::npos);

  // A broken tree does not stop the collection: its error is the integrity text.
  const Uuid a = d.doc("a.md", "x");
  m::SecretFileName name;
  {
    auto tx = ks::core::ro_transaction(*d.core);
    name = m::meta_name(ks::tree::meta_of(*tx->table<ks::core::kLocalMetadata>().get(a)));
  }
  // The argument is evaluated first, so b.md is created in full before tamper() opens its
  // transaction and gives it the name of a.md.
  d.tamper(d.doc("b.md", "y"), [&](m::Meta& meta) { m::meta_name(meta) = name; });
  auto broken = st::debug_info(*d.core, true);
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->integrity.starts_with(" Err(Validation(")) << broken->integrity;

  test_support::CoreDevice nobody;
  auto none = st::debug_info(*nobody.core, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ks::KsErrKind::AccountNonexistent);
  // Reads the table directly, because the failed call must not have stored a client id on its way
  // to the error.
  auto tx = ks::core::ro_transaction(*nobody.core);
  EXPECT_FALSE(tx->table<ks::core::kClientId>().get()) << "no id without an account";
  EXPECT_TRUE(st::debug_info_pretty_json(none).starts_with(
      "Error retrieving debug info: AccountNonexistent"));
}

TEST(DebugUpload, OnlyForListedUsersAndOnlyWhatIsNew) {
  test_support::TestServer server;
  Device d(server);
  ASSERT_TRUE(d.core->sync());
  EXPECT_EQ(uploads(server), 0u) << "nobody is listed by default";
  EXPECT_EQ(stored_mark(*d.core), -1);

  // The list belongs to the process and not to a core, so it outlives this test and is emptied
  // again at the end. The name must match the account that Device creates by default.
  m::set_listed_users({"alice"});
  ASSERT_TRUE(d.core->sync());
  EXPECT_EQ(uploads(server), 1u) << "the first time in any case";
  EXPECT_EQ(stored_mark(*d.core), 0);
  ASSERT_TRUE(d.core->sync());
  EXPECT_EQ(uploads(server), 1u) << "nothing new";

  std::ofstream(d.dir.path / "panic---2024-01-02---03-04-05.log") << "a report";
  ASSERT_TRUE(d.core->sync());
  EXPECT_EQ(uploads(server), 2u);
  // The mark is the time in the report's file name, read as UTC, in milliseconds: 2024-01-02
  // 03:04:05 is 1704164645 seconds. A sync uploads again only when a report is newer than the
  // mark.
  EXPECT_EQ(stored_mark(*d.core), 1704164645000);
  auto r = server.http("GET", "/__admin/debug-info");
  EXPECT_NE(r.body.find("doc checks skipped"), std::string::npos);
  EXPECT_NE(r.body.find("a report"), std::string::npos);
  // The record is collected while the sync is still running, so the flag is true here, unlike in a
  // direct call to debug_info().
  EXPECT_NE(r.body.find("\"is_syncing\":true"), std::string::npos) << r.body;

  // The server refuses: nothing recorded, and the next sync sends again.
  std::ofstream(d.dir.path / "panic---2024-01-02---03-04-06.log") << "another";
  // The fault applies to one request. The sync itself must still succeed, the mark must stay where
  // it was, and the next sync then sends the report and moves the mark on by one second, to
  // 1704164646000. The refused attempt is not among the three uploads.
  server.set_faults("/upsert-debug-info endpoint NotPermissioned times 1\n");
  ASSERT_TRUE(d.core->sync());
  EXPECT_EQ(stored_mark(*d.core), 1704164645000);
  ASSERT_TRUE(d.core->sync());
  EXPECT_EQ(stored_mark(*d.core), 1704164646000);
  EXPECT_EQ(uploads(server), 3u);
  m::set_listed_users({});
}

// ---- The debug commands of the built program ----------------------------------------------

TEST(DebugCommands, EveryLayoutAndError) {
  test_support::TestServer server;
  CliSession fresh(server.base_url());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"debug", "validate"}, {"debug", "info", "x"}, {"debug", "whoami"},
        {"debug", "whereami"}}) {
    auto r = fresh.run(args);
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "no account found, run kestrelle account import\n");
    EXPECT_EQ(r.out, "");
  }
  // Unlike the commands above, this one reports the missing account on standard output and exits
  // with 0, so its text can be collected in any case.
  auto no_info = fresh.run({"debug", "debuginfo"});
  EXPECT_EQ(no_info.status, 0) << describe(no_info);
  EXPECT_TRUE(no_info.out.starts_with("Error retrieving debug info: AccountNonexistent"))
      << no_info.out;
  EXPECT_TRUE(no_info.out.ends_with("\n"));

  CliSession s(server.base_url());
  ASSERT_EQ(s.run({"account", "new", "bob"}).status, 0);
  auto who = s.run({"debug", "whoami"});
  EXPECT_EQ(who.status, 0) << describe(who);
  EXPECT_EQ(who.out, "bob\n");
  auto where = s.run({"debug", "whereami"});
  EXPECT_EQ(where.out, "Server: " + server.base_url() + "\nCore: " + s.data_dir().string() + "\n")
      << describe(where);

  auto clean = s.run({"debug", "validate"});
  EXPECT_EQ(clean.status, 0) << describe(clean);
  EXPECT_EQ(clean.out + clean.err, "");

  ASSERT_EQ(s.run({"new", "empty.md"}).status, 0);
  auto listed = s.run({"list", "-l"});
  // The long listing starts with the first 8 characters of the id. A printed UUID has 36, so the
  // patterns below add 28 more to match the whole id of this very file.
  const std::string id8 = listed.out.substr(0, 8);
  auto warned = s.run({"debug", "validate"});
  EXPECT_EQ(warned.status, 1) << describe(warned);
  EXPECT_EQ(warned.out, "");
  // regex_match must cover the whole text, so any extra line on standard error fails the test. The
  // count line reads "1 warnings" even for a single one.
  EXPECT_TRUE(std::regex_match(
      warned.err, std::regex("EmptyFile\\(\n    " + id8 +
                             "[0-9a-f-]{28},\n\\)\n1 warnings found\n")))
      << warned.err;

  auto info = s.run({"debug", "info", "empty.md"});
  EXPECT_EQ(info.status, 0) << describe(info);
  EXPECT_TRUE(std::regex_match(
      info.out,
      std::regex("File \\{\n    id: " + id8 +
                 "[0-9a-f-]{28},\n    parent: [0-9a-f-]{36},\n    name: \"empty.md\",\n"
                 "    file_type: Document,\n    last_modified: \\d+,\n"
                 "    last_modified_by: \"bob\",\n    owner: \"bob\",\n    shares: \\[\\],\n"
                 "    size_bytes: \\d+,\n\\}\n")))
      << info.out;
  auto missing = s.run({"debug", "info"});
  EXPECT_NE(missing.status, 0);

  auto dump = s.run({"debug", "debuginfo"});
  EXPECT_EQ(dump.status, 0) << describe(dump);
  EXPECT_TRUE(dump.out.starts_with("{\n  \"ks_id\": \"")) << dump.out;
  EXPECT_NE(dump.out.find("\n  \"name\": \"bob\",\n"), std::string::npos) << dump.out;
  // The space right after the opening quote shows that the command checks documents; otherwise the
  // text would start with "doc checks skipped".
  EXPECT_NE(dump.out.find("\n  \"integrity\": \" Ok([EmptyFile("), std::string::npos) << dump.out;
  // The JSON text itself ends at the closing brace, and the command adds the final newline.
  EXPECT_TRUE(dump.out.ends_with("\n  \"panics\": []\n}\n")) << dump.out;
}

}  // namespace
}  // namespace debug_status_test
