/*
 * Damages one stored record at a time and checks that find_damaged_records reports exactly that
 * damage. Each case gets a fresh core with a folder and a written document in it; its function
 * then alters a record or the body file and returns the report it expects. Altered records go back
 * into a table directly, without being signed again, so a changed value keeps its old signature.
 */
#include "ks/service/record_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/debug.h"
#include "ks/core/docs.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/files_test_support.h"

namespace ks::service {
namespace {

namespace fs = std::filesystem;
namespace rd = record_damage;
using testing::ServiceCore;

// Writes `meta` into a table as it stands, the way a damaged log would replay it.
void put(ServiceCore& c, std::size_t table, const base::Uuid& key, const model::SignedMeta& meta) {
  ASSERT_TRUE(core::in_write_transaction(c.ks(), [&](core::WriteTx& tx) -> Result<void> {
    // The table is a template argument, so the run-time index has to be turned into one of two
    // types of access here. A value other than kBaseMetadata ends in the local table.
    auto& t = table == core::kBaseMetadata ? tx->table<core::kBaseMetadata>()
                                           : tx->table<core::kLocalMetadata>();
    (void)t.insert(key, meta);
    return {};
  }));
}

// Looks in the local changes first, since they take precedence over the synced record of the same
// id. The id must be in one of the two tables. The result is a copy: altering it changes nothing
// until put.
model::SignedMeta stored(ServiceCore& c, const base::Uuid& id) {
  auto tx = core::ro_transaction(c.ks());
  if (const auto* m = tx->table<core::kLocalMetadata>().get(id)) return *m;
  return *tx->table<core::kBaseMetadata>().get(id);
}

// Each case damages one record of a sound account (a root, a folder, a written document) as a
// flipped bit in the log or the store would, and names what the check must report.
TEST(RecordCheck, NamesEachDamagedRecordAndWhichCheckFailed) {
  struct Case {
    const char* name;
    std::function<std::vector<RecordDamage>(ServiceCore&, const base::Uuid& doc,
                                            const base::Uuid& folder)>
        damage;
  };
  const Case cases[] = {
      {"sound", [](ServiceCore&, const base::Uuid&, const base::Uuid&) {
         return std::vector<RecordDamage>{};
       }},
      {"root's parent changed",
       [](ServiceCore& c, const base::Uuid&, const base::Uuid& folder) {
         // One change breaks two rules: the old signature does not cover the new parent, and the
         // root no longer names itself. The signature comes first in the report because the tables
         // are checked before the root.
         auto root = stored(c, c.root());
         model::meta_parent(root.timestamped_value.value) = folder;
         put(c, core::kBaseMetadata, c.root(), root);
         return std::vector<RecordDamage>{rd::SignatureInvalid{c.root(), "base_metadata"},
                                          rd::RootNotOwnParent{c.root(), folder}};
       }},
      {"signature bit flipped",
       [](ServiceCore& c, const base::Uuid&, const base::Uuid& folder) {
         auto m = stored(c, folder);
         // Flipping a bit changes the byte whatever its value was, which assigning a constant
         // would not ensure.
         m.signature[5] ^= 1;
         put(c, core::kLocalMetadata, folder, m);
         return std::vector<RecordDamage>{rd::SignatureInvalid{folder, "local_metadata"}};
       }},
      {"timestamp bit flipped",
       [](ServiceCore& c, const base::Uuid&, const base::Uuid& folder) {
         auto m = stored(c, folder);
         m.timestamped_value.timestamp ^= 1;
         put(c, core::kLocalMetadata, folder, m);
         return std::vector<RecordDamage>{rd::SignatureInvalid{folder, "local_metadata"}};
       }},
      {"stored under another id",
       [](ServiceCore& c, const base::Uuid& doc, const base::Uuid& folder) {
         // The document's record is copied whole, so its signature still verifies and only the key
         // it lies under is wrong.
         put(c, core::kLocalMetadata, folder, stored(c, doc));
         return std::vector<RecordDamage>{rd::StoredUnderOtherId{folder, doc, "local_metadata"}};
       }},
      {"document body bit flipped",
       [](ServiceCore& c, const base::Uuid& doc, const base::Uuid&) {
         for (const auto& e : fs::directory_iterator(core::documents_dir(c.ks().docs.writeable_path()))) {
           // Body files are recognised by a name that begins with the document's id; rfind from
           // position 0 matches only there.
           if (e.path().filename().string().rfind(doc.to_string(), 0) != 0) continue;
           auto bytes = test::read_file(e.path());
           bytes[bytes.size() - 3] ^= 1;
           test::write_file(e.path(), bytes);
         }
         return std::vector<RecordDamage>{rd::DocumentHmacInvalid{doc}};
       }},
  };
  for (const auto& tc : cases) {
    ServiceCore c;
    auto folder = create_file(c.ks(), "folder", c.root(), model::file_type::Folder{});
    ASSERT_TRUE(folder) << tc.name;
    auto doc = create_file(c.ks(), "note.md", folder->id, model::file_type::Document{});
    ASSERT_TRUE(doc) << tc.name;
    const std::string text = "some text";
    ASSERT_TRUE(write_document(c.ks(), doc->id, base::as_bytes(text))) << tc.name;
    const auto expected = tc.damage(c, doc->id, folder->id);
    auto found = find_damaged_records(c.ks());
    ASSERT_TRUE(found) << tc.name << ": " << base::debug_string(found.error());
    // Comparing the printed forms checks the order of the entries too, and a mismatch shows them
    // in readable form.
    EXPECT_EQ(base::debug_string(*found), base::debug_string(expected)) << tc.name;
  }
}

}  // namespace
}  // namespace ks::service
