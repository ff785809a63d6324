// `debug validate` on a database whose records were damaged on the disk: each damaged record is
// named with the check it failed (or the open refuses it, naming the damage), and the command
// never reports success over them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/uuid.h"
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

// Rewrites one last-synced record (the root's, or the one whose id begins with `id_prefix`) in
// place, as a flipped bit in the log would leave it.
void damage_record(const CliSession& s, const std::function<void(m::SignedMeta&)>& change,
                   const std::string& id_prefix = "") {
  auto db = ks::core::open_core_db(s.data_dir().string());
  ASSERT_TRUE(db) << db.error().describe();
  auto tx = db->begin_transaction();
  ASSERT_TRUE(tx);
  auto& synced = db->table<ks::core::kBaseMetadata>();
  std::optional<base::Uuid> id = *db->table<ks::core::kRoot>().get();
  if (!id_prefix.empty()) {
    id.reset();
    for (const auto& key : synced.keys())
      if (key.to_string().starts_with(id_prefix)) id = key;
  }
  ASSERT_TRUE(id) << id_prefix;
  m::SignedMeta meta = *synced.get(*id);
  change(meta);
  ASSERT_TRUE(synced.insert(*id, meta));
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
    damage_record(s, c.change);
    auto r = s.run({"debug", "validate"});
    EXPECT_EQ(r.status, 1) << c.name << ": " << describe(r);
    for (const auto& what : c.reported)
      EXPECT_NE(r.err.find(what), std::string::npos) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace cli_damage_test

namespace cli_damage_test {
namespace {

// A parent id flipped in the log used to list an empty tree (the root's) or leave a folder and
// everything below it out (a folder's), with exit status 0, and writes went on over it. Every
// command now refuses such a log, naming the damage.
TEST(CliDamage, ACutOffTreeIsRefusedNotListed) {
  test_support::TestServer server;
  struct Case {
    const char* name;
    bool root;  // else the folder /notes/
    std::string reported;
  };
  const Case cases[] = {
      {"the root's parent", true, "as its parent"},
      {"a folder's parent", false, "as its parent, which is not stored"},
  };
  int n = 0;
  for (const auto& c : cases) {
    CliSession s(server.base_url());
    ASSERT_EQ(s.run({"account", "new", "cutoff" + std::to_string(++n)}).status, 0) << c.name;
    ASSERT_EQ(s.run({"new", "/notes/sub/"}).status, 0) << c.name;
    ASSERT_EQ(s.run({"write", "/notes/sub/b.md"}, {.input = "b"}).status, 0) << c.name;
    ASSERT_EQ(s.run({"sync"}).status, 0) << c.name;
    std::string prefix;
    if (!c.root) {
      std::istringstream listed(s.run({"list", "-l", "/"}).out);
      for (std::string line; std::getline(listed, line);)
        if (line.find(" notes/") != std::string::npos) prefix = line.substr(0, line.find(' '));
      ASSERT_EQ(prefix.size(), 8u) << c.name;
    }
    damage_record(
        s, [](m::SignedMeta& v) { m::meta_parent(v.timestamped_value.value).bytes[3] ^= 0x10; },
        prefix);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list", "-r"}, std::vector<std::string>{"write", "/new.md"}}) {
      auto r = s.run(args, {.input = "text"});
      EXPECT_EQ(r.status, 1) << c.name << ", " << args[0] << ": " << describe(r);
      EXPECT_EQ(r.out, "") << c.name << ", " << args[0];
      EXPECT_NE(r.err.find("/CoreV5/db.0.log is damaged at offset "), std::string::npos)
          << c.name << ", " << args[0] << ": " << r.err;
      EXPECT_NE(r.err.find(c.reported), std::string::npos) << c.name << ": " << r.err;
    }
  }
}

}  // namespace
}  // namespace cli_damage_test
