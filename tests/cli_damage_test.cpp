// `debug validate` on a database whose records were damaged on the disk: each damaged record is
// named with the check it failed (or the open refuses it, naming the damage), and the command
// never reports success over them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ks/core/core_db.h"
#include "ks/model/meta.h"
#include "ks/tree/tree.h"
#include "support/cli_runner.h"
#include "support/test_server.h"

namespace cli_damage_test {
namespace {

namespace m = ks::model;
using test_support::CliSession;
using test_support::describe;

// Rewrites one last-synced record in place, as a flipped bit in the log would leave it.
void damage_root(const CliSession& s, const std::function<void(m::SignedMeta&)>& change) {
  auto db = ks::core::open_core_db(s.data_dir().string());
  ASSERT_TRUE(db) << db.error().describe();
  auto tx = db->begin_transaction();
  ASSERT_TRUE(tx);
  const auto root = *db->table<ks::core::kRoot>().get();
  m::SignedMeta meta = *db->table<ks::core::kBaseMetadata>().get(root);
  change(meta);
  ASSERT_TRUE(db->table<ks::core::kBaseMetadata>().insert(root, meta));
  ASSERT_TRUE(db->commit_transaction(std::move(*tx)));
}

TEST(CliDamage, DebugValidateNamesEachDamagedRecord) {
  test_support::TestServer server;
  struct Case {
    const char* name;
    std::function<void(m::SignedMeta&)> change;
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      // The listing of such a tree is empty, and the rules alone passed it: every open now
      // refuses it, `debug validate`'s included, naming the damage.
      {"root's parent changed",
       [](m::SignedMeta& s) { m::meta_parent(s.timestamped_value.value).bytes[0] ^= 1; },
       {"could not open the database: the database log ", "/CoreV5/db.0.log is damaged at offset ",
        "as its parent"}},
      {"signature bit flipped", [](m::SignedMeta& s) { s.signature[7] ^= 1; },
       {"SignatureInvalid {"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    CliSession s(server.base_url());
    ASSERT_EQ(s.run({"account", "new", "damage" + std::to_string(++n)}).status, 0) << c.name;
    ASSERT_EQ(s.run({"debug", "validate"}).status, 0) << c.name;
    damage_root(s, c.change);
    auto r = s.run({"debug", "validate"});
    EXPECT_EQ(r.status, 1) << c.name << ": " << describe(r);
    for (const auto& what : c.reported)
      EXPECT_NE(r.err.find(what), std::string::npos) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace cli_damage_test
