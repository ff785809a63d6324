// Three devices of one account make random changes (create, rename, move, delete, write) and
// synchronise in random orders; after a final round every device shows the same tree, and
// nothing any device made or wrote is missing unless a deletion that some device made took it.
// Now and then a stranger's key (one no device holds) signs a change to a random file (delete,
// rename, owner change, self-grant) that the server hands out in its pulls: no device ever takes
// one in, and no sync fails because of one. Before the final rounds the server stops lying, and
// every device, and one that never synced before, ends with the same tree.
//
// Seeded: KS_CONVERGENCE_SEED=N runs that seed alone; otherwise a few fixed seeds, one test each.
// A failure names its seed and the operations of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/debug.h"
#include "ks/api/json.h"
#include "ks/encoding/fixed.h"
#include "ks/core/transactions.h"
#include "ks/model/meta_builders.h"
#include "ks/model/signed.h"
#include "ks/net/endpoints.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/validate.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"
#include "support/sync_devices.h"

namespace sync_convergence_test {
namespace {

namespace m = ks::model;
namespace svc = ks::service;
using base::Uuid;
using test_support::AccountDevices;
using test_support::SeenTree;
using test_support::SyncDevice;

constexpr std::size_t kDevices = 3;
// The chance that a stranger forges a change before a device's turn.
constexpr double kHostileChance = 0.25;
constexpr int kRounds = 12;
constexpr int kOpsPerTurn = 8;

const std::vector<std::string> kFolderNames = {"a", "b", "c", "notes"};
const std::vector<std::string> kDocNames = {"x.md", "y.md", "todo.md", "a.md"};

struct Run {
  std::mt19937_64 rng;
  std::string log;
  // Every file a device made, and every line it added to a document.
  std::set<Uuid> created;
  std::vector<std::pair<Uuid, std::string>> lines;
  // The files some device deleted.
  std::set<Uuid> deleted;
  // Every folder each file made in the run was made in or moved into, by any device: where moves
  // of two devices meet, the sync decides which holds, and a deleted folder takes what it holds.
  std::map<Uuid, std::set<Uuid>> placed_in;
  // Every document each added line was seen in on some device: the one it was written to, and
  // the conflict copies a sync put it in.
  std::map<std::string, std::set<Uuid>> homes;
  int next_line = 0;
  // The stranger's key: nothing signed by it may reach any device's tables.
  m::Account stranger{"mallory", "", m::SecretKey::generate()};

  explicit Run(std::uint64_t seed) : rng(seed) {}
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
};

// A refusal a user could meet (a name taken, a folder moved into itself): the operation just does
// not happen. Anything else is a fault.
void expect_user_refusal(Run& run, const ks::KsErr& e) {
  using T = ks::KsErrTag;
  const T tag = e.kind().tag();
  const bool user = tag == T::Validation || tag == T::FileNonexistent ||
                    tag == T::FileParentNonexistent || tag == T::FileNotDocument ||
                    tag == T::RootModificationInvalid || tag == T::AttachmentsFolderFixed;
  EXPECT_TRUE(user) << base::debug_string(e) << "\n" << run.log;
}

// Notes which documents of a device's tree hold which of the added lines.
void observe(Run& run, const SeenTree& tree) {
  for (const auto& [path, f] : tree) {
    if (!f.document) continue;
    for (const auto& [id, line] : run.lines)
      if (f.content.find(line + "\n") != std::string::npos) run.homes[line].insert(f.id);
  }
}

void one_operation(Run& run, std::size_t device, SyncDevice& d) {
  const SeenTree tree = d.tree();
  observe(run, tree);
  std::vector<std::pair<std::string, test_support::SeenFile>> folders, files, docs;
  for (const auto& [path, f] : tree) {
    if (path != "/") files.emplace_back(path, f);
    if (!f.document) folders.emplace_back(path, f);
    if (f.document) docs.emplace_back(path, f);
  }
  if (folders.empty()) {
    ADD_FAILURE() << "d" << device << " shows no folder, not even the root\n" << run.log;
    return;
  }
  const int what = std::uniform_int_distribution<int>(0, 9)(run.rng);
  auto note = [&](const std::string& s) {
    run.log += "d" + std::to_string(device) + ": " + s + "\n";
  };
  auto id8 = [](const Uuid& id) { return " [" + base::debug_string(id).substr(0, 8) + "]"; };
  auto refused = [&](const auto& r) {
    if (!r) expect_user_refusal(run, r.error());
  };
  if (what <= 2 || files.empty()) {
    const auto& [parent_path, parent] = run.pick(folders);
    const bool folder = run.chance(0.35);
    const std::string name = folder ? run.pick(kFolderNames) : run.pick(kDocNames);
    note("create " + parent_path + name + (folder ? "/" : ""));
    auto f = svc::create_file(
        *d.core, name, parent.id,
        folder ? m::FileType(m::file_type::Folder{}) : m::FileType(m::file_type::Document{}));
    refused(f);
    if (f) {
      note("  made " + base::debug_string(f->id).substr(0, 8));
      run.created.insert(f->id);
      run.placed_in[f->id].insert(parent.id);
    }
  } else if (what <= 5 && !docs.empty()) {
    const auto& [path, doc] = run.pick(docs);
    // Lines are only ever added, so a sound merge keeps every one of them.
    const std::string line =
        "line " + std::to_string(run.next_line++) + " by d" + std::to_string(device) + "\n";
    note("append to " + path + id8(doc.id) + ": " + line.substr(0, line.size() - 1));
    auto w = svc::write_document(*d.core, doc.id, base::to_bytes(doc.content + line));
    refused(w);
    if (w) run.lines.emplace_back(doc.id, line.substr(0, line.size() - 1));
  } else if (what == 6) {
    const auto& [path, f] = run.pick(files);
    const std::string name = f.document ? run.pick(kDocNames) : run.pick(kFolderNames);
    note("rename " + path + id8(f.id) + " to " + name);
    refused(svc::rename_file(*d.core, f.id, name));
  } else if (what <= 8) {
    const auto& [path, f] = run.pick(files);
    const auto& [to_path, to] = run.pick(folders);
    note("move " + path + id8(f.id) + " into " + to_path + id8(to.id));
    auto r = svc::move_file(*d.core, f.id, to.id);
    refused(r);
    if (r) run.placed_in[f.id].insert(to.id);
  } else {
    const auto& [path, f] = run.pick(files);
    note("delete " + path + " " + base::debug_string(f.id).substr(0, 8));
    auto r = svc::delete_file(*d.core, f.id);
    refused(r);
    if (r) run.deleted.insert(f.id);
  }
}

// No record signed by the stranger in the device's tables.
void expect_no_stranger(const Run& run, std::size_t i, SyncDevice& d) {
  const m::PublicKey key = m::account_public_key(run.stranger);
  auto tx = ks::core::ro_transaction(*d.core);
  for (auto table : {&tx->table<ks::core::kBaseMetadata>(), &tx->table<ks::core::kLocalMetadata>()})
    for (const auto& [id, f] : table->get())
      EXPECT_FALSE(f.public_key == key)
          << "d" << i << " took in the stranger's change of " << base::debug_string(id) << "\n"
          << run.log;
}

void sync_device(Run& run, std::size_t i, SyncDevice& d) {
  run.log += "d" + std::to_string(i) + ": sync\n";
  auto r = d.core->sync();
  {
    std::lock_guard lock(d.core->sync_guard->mu);
    for (const auto& [id, why] : d.core->sync_guard->value.refused)
      run.log += "  refused [" + base::debug_string(id).substr(0, 8) + "]: " + why + "\n";
  }
  ASSERT_TRUE(r) << base::debug_string(r.error()) << "\n" << run.log;
  expect_no_stranger(run, i, d);
  observe(run, d.tree());
}

// The stranger signs a change to a random file of the server's, which the server then hands out.
// Only files whose server record every device has synced as it is: a forged record hides the
// honest change it was made on, so a device that had not seen the record yet keeps an older
// version (or none), and a name it then gives or takes may clash with it until the lying stops.
void hostile_step(Run& run, const test_support::TestServer& server, AccountDevices& devices) {
  SyncDevice& d = devices.at(0);
  auto all = ks::net::fetch_updates(d.core->client, **d.core->keychain.cached_account(), 0);
  ASSERT_TRUE(all) << base::debug_string(all.error());
  std::vector<m::SignedMeta> known;
  for (const auto& f : all->file_metadata) {
    bool everywhere = true;
    for (std::size_t i = 0; i < kDevices; ++i) {
      auto tx = ks::core::ro_transaction(*devices.at(i).core);
      const m::SignedMeta* synced = tx->table<ks::core::kBaseMetadata>().get(ks::tree::signed_id(f));
      everywhere = everywhere && synced &&
                   ks::encoding::encode_fixed(*synced) == ks::encoding::encode_fixed(f);
    }
    if (everywhere) known.push_back(f);
  }
  if (known.empty()) return;
  m::Meta meta = ks::tree::meta_of(run.pick(known));
  const m::PublicKey key = m::account_public_key(run.stranger);
  const int what = std::uniform_int_distribution<int>(0, 3)(run.rng);
  const char* kinds[] = {"deletes", "renames", "takes over", "grants itself write on"};
  run.log += std::string("stranger ") + kinds[what] + " [" +
             base::debug_string(m::meta_id(meta)).substr(0, 8) + "]\n";
  if (what == 0) {
    m::meta_is_deleted(meta) = true;
  } else if (what == 1) {
    m::meta_name(meta).hmac[0] ^= 1;
  } else if (what == 2) {
    m::meta_owner(meta) = key;
  } else {
    m::UserAccessInfo grant;
    if (!m::meta_user_access_keys(meta).empty()) grant = m::meta_user_access_keys(meta).front();
    grant.mode = m::UserAccessMode::Write;
    grant.encrypted_by = key;
    grant.encrypted_for = key;
    grant.deleted = false;
    m::meta_user_access_keys(meta).push_back(grant);
  }
  auto forged = m::sign_file_metadata_with_account(std::move(meta), run.stranger);
  ASSERT_TRUE(forged);
  auto r = server.http("POST", "/__admin/forge-metadata", ks::encoding::to_json(*forged));
  ASSERT_EQ(r.status, 200) << r.body;
}

// Whether `id` may be gone through a deletion some device made: the run deleted it, or a folder
// above it in the last-synced state, or a folder it was last made or moved into (a move into a
// folder another device deleted loses to the deletion; a new file deleted before any sync never
// reaches the server).
bool deleted_by_the_run(const Run& run, SyncDevice& d, const Uuid& id,
                        std::set<Uuid>& asked) {
  if (!asked.insert(id).second) return false;
  if (run.deleted.contains(id)) return true;
  {
    auto tx = ks::core::ro_transaction(*d.core);
    ks::tree::CachingTree tree(ks::tree::CoreTree(&tx->table<ks::core::kBaseMetadata>()));
    if (tree.maybe_find(id)) {
      auto above = ks::tree::ancestors_inclusive(tree, id);
      if (above) {
        for (const auto& a : *above) {
          const m::SignedMeta* f = tree.maybe_find(a);
          if (!f || !m::meta_is_deleted(ks::tree::meta_of(*f))) continue;
          // A folder above that is gone through a deletion of the run takes the file with it.
          if (a == id ? run.deleted.contains(a) : deleted_by_the_run(run, d, a, asked))
            return true;
        }
      }
    }
  }
  auto it = run.placed_in.find(id);
  if (it == run.placed_in.end()) return false;
  return std::ranges::any_of(it->second, [&](const Uuid& folder) {
    return deleted_by_the_run(run, d, folder, asked);
  });
}

bool deleted_by_the_run(const Run& run, SyncDevice& d, const Uuid& id) {
  std::set<Uuid> asked;
  return deleted_by_the_run(run, d, id, asked);
}

// What the last-synced state says of a file, for failure messages.
std::string fate_of(SyncDevice& d, const Uuid& id) {
  auto tx = ks::core::ro_transaction(*d.core);
  const auto& base = tx->table<ks::core::kBaseMetadata>();
  std::string out = base::debug_string(id) + ":";
  Uuid at = id;
  for (int i = 0; i < 16; ++i) {
    const m::SignedMeta* f = base.get(at);
    if (!f) return out + " not on the server";
    const m::Meta& meta = ks::tree::meta_of(*f);
    out +=
        " " + base::debug_string(at).substr(0, 8) + (m::meta_is_deleted(meta) ? "(deleted)" : "");
    if (ks::tree::is_root(meta)) break;
    at = m::meta_parent(meta);
  }
  return out;
}

// The device's view (last-synced metadata with its local changes over it) keeps every rule of a
// tree, and nothing waits to be pushed.
void expect_valid_and_pushed(const Run& run, std::size_t device, SyncDevice& d) {
  auto tx = ks::core::ro_transaction(*d.core);
  auto key = d.core->keychain.cached_public_key();
  ASSERT_TRUE(key) << base::debug_string(key.error());
  ks::tree::CachingTree view(ks::tree::LayeredTree(
      ks::tree::CoreTree(&tx->table<ks::core::kBaseMetadata>()),
      ks::tree::CoreTree(&tx->table<ks::core::kLocalMetadata>())));
  auto valid = ks::tree::validate(view, *key);
  EXPECT_TRUE(valid) << "device " << device << ": " << base::debug_string(valid.error()) << "\n"
                     << run.log;
  EXPECT_TRUE(tx->table<ks::core::kLocalMetadata>().get().empty())
      << "device " << device << " still has local changes after the final syncs\n" << run.log;
}

// The tree as text, for failure messages: each path with its id and the lines of its content.
std::string tree_text(const SeenTree& tree) {
  std::string out = "final tree:\n";
  for (const auto& [path, f] : tree) {
    out += "  " + path + " " + base::debug_string(f.id).substr(0, 8) + "\n";
    std::size_t at = 0;
    while (at < f.content.size()) {
      const std::size_t end = std::min(f.content.find('\n', at), f.content.size());
      out += "    | " + f.content.substr(at, end - at) + "\n";
      at = end + 1;
    }
  }
  return out;
}

void converge(std::uint64_t seed) {
  test_support::TestServer server;
  // The last device takes no part until the end: its first sync shows what the server holds.
  AccountDevices devices(server, kDevices + 1);
  Run run(seed);
  std::vector<std::size_t> order(kDevices);
  for (std::size_t i = 0; i < kDevices; ++i) order[i] = i;

  // The imported devices learn their root from their first pull.
  for (std::size_t i = 0; i < kDevices; ++i) {
    sync_device(run, i, devices.at(i));
    if (testing::Test::HasFatalFailure()) return;
  }
  for (int round = 0; round < kRounds; ++round) {
    run.log += "round " + std::to_string(round) + "\n";
    std::shuffle(order.begin(), order.end(), run.rng);
    for (std::size_t i : order) {
      if (run.chance(kHostileChance)) {
        hostile_step(run, server, devices);
        if (testing::Test::HasFatalFailure()) return;
      }
      const int ops = std::uniform_int_distribution<int>(0, kOpsPerTurn)(run.rng);
      for (int k = 0; k < ops; ++k) one_operation(run, i, devices.at(i));
      // Some devices stay offline for a round or two, so changes pile up on both sides.
      if (run.chance(0.7)) {
        sync_device(run, i, devices.at(i));
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
  // The server hands out what it stores again; the devices never recorded a version past a
  // change they refused, so their next pulls bring those files back to what the server holds.
  {
    auto r = server.http("DELETE", "/__admin/forge-metadata");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Two rounds in order bring every device's last changes to every other.
  for (int final_round = 0; final_round < 2; ++final_round)
    for (std::size_t i = 0; i < kDevices; ++i) {
      sync_device(run, i, devices.at(i));
      if (testing::Test::HasFatalFailure()) return;
    }

  const SeenTree first = devices.at(0).tree();
  for (std::size_t i = 1; i < kDevices; ++i)
    EXPECT_EQ(devices.at(i).tree(), first) << "device " << i << " differs\n" << run.log;
  sync_device(run, kDevices, devices.at(kDevices));
  if (testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(devices.at(kDevices).tree(), first) << "the server's tree differs\n" << run.log;
  for (std::size_t i = 0; i <= kDevices; ++i) expect_valid_and_pushed(run, i, devices.at(i));

  std::set<Uuid> live;
  std::string all_content;
  for (const auto& [path, f] : first) {
    live.insert(f.id);
    all_content += f.content;
  }
  for (const auto& id : run.created) {
    if (live.contains(id)) continue;
    EXPECT_TRUE(deleted_by_the_run(run, devices.at(0), id))
        << fate_of(devices.at(0), id) << " was made and is gone, though nobody deleted it\n"
        << run.log;
  }
  for (const auto& [id, line] : run.lines) {
    if (all_content.find(line) != std::string::npos) continue;
    // A line may go with a document, or with a conflict copy that holds it, that the run deleted.
    std::set<Uuid> held_in = run.homes[line];
    held_in.insert(id);
    const bool deleted = std::ranges::any_of(held_in, [&](const Uuid& home) {
      return !live.contains(home) && deleted_by_the_run(run, devices.at(0), home);
    });
    std::string where;
    for (const auto& home : held_in) where += "\n  " + fate_of(devices.at(0), home);
    EXPECT_TRUE(deleted) << "\"" << line << "\" is lost; it was in:" << where << "\n"
                         << run.log << tree_text(first);
  }
}

class SyncConvergence : public testing::TestWithParam<std::uint64_t> {};

TEST_P(SyncConvergence, EveryDeviceEndsWithTheSameTreeAndNothingIsLost) {
  std::uint64_t seed = GetParam();
  if (const char* s = std::getenv("KS_CONVERGENCE_SEED")) seed = std::strtoull(s, nullptr, 10);
  SCOPED_TRACE("seed " + std::to_string(seed));
  converge(seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncConvergence, testing::Range<std::uint64_t>(1, 22));

}  // namespace
}  // namespace sync_convergence_test
