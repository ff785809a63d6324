// Devices make random changes (create, rename, move, delete, write) and synchronise in random
// orders; after the final rounds every device shows the same tree as the other devices of its
// user, both users the same shared folder, and nothing any device made or wrote is missing unless
// a deletion that some device made took it.
//
// Two kinds of run. In one, three devices of one account. In the other, alice (three devices)
// shares /shared/ with bob (two devices), who may write it: both move files into it and out of it
// (bob's own files become alice's there, and his again when he takes them out), both edit what
// it holds, and now and then alice withdraws bob's grant and gives it again.
//
// Now and then, before a device's turn, the server hands out a forged record in place of a file's
// own, each made as its signer can make it: a stranger's key (one no device holds) deleting,
// renaming, taking over or granting itself write on a file (all the one-account run meets). In
// the two-user run also: a record moving a folder under its own child with a self-grant; a file
// moved into a folder nobody can see; bob's key, after alice withdrew his grant, deleting or
// renaming a file of the share; and bob's key, while he may write the share, closing a cycle
// between two of its folders or giving a file its sibling's name. The stranger forges nothing
// that bob's devices see inside the share: above its top they see no folder, so whoever may
// write up there cannot be told from anyone, and what is signed below it is taken on trust. No
// device ever takes a forgery in, and no sync fails for good (in the two-user run a failed sync
// is made again at once, and that one must work). Before the final rounds the server stops
// lying, and every device, and one of alice's that never synced before, ends with the same tree.
//
// Seeded: KS_CONVERGENCE_SEED=N runs that seed alone; otherwise seeds 1-21, one test each.
// KS_CONVERGENCE_HONEST=1 leaves the lies out.
// A failure names its seed and the operations of the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug.h"
#include "ks/encoding/fixed.h"
#include "ks/model/meta_builders.h"
#include "ks/model/secret_filename.h"
#include "ks/model/signed.h"
#include "ks/net/endpoints.h"
#include "ks/service/files.h"
#include "ks/service/share.h"
#include "ks/tree/tree_shape.h"
#include "support/convergence.h"
#include "support/forging.h"
#include "support/sync_devices.h"

namespace sync_convergence_test {
namespace {

namespace m = ks::model;
namespace svc = ks::service;
using base::Uuid;
using test_support::AccountDevices;
using test_support::ConvergenceRun;
using test_support::SeenTree;
using test_support::short_id;
using test_support::SyncDevice;

constexpr std::size_t kAliceDevices = 3;
// The chance that the server lies before a device's turn; KS_CONVERGENCE_HONEST=1 makes it nil
// (the same seed then runs the same steps but for the lies).
constexpr double kHostileChance = 0.25;
double hostile_chance() {
  const char* honest = std::getenv("KS_CONVERGENCE_HONEST");
  return honest && std::string_view(honest) == "1" ? 0.0 : kHostileChance;
}
// The chance that alice's device, on its turn, withdraws bob's grant or gives it again.
constexpr double kShareChance = 0.12;
constexpr int kRounds = 12;
constexpr int kOpsPerTurn = 8;

struct Member {
  std::string name;
  SyncDevice* d;
  bool bob;
};

struct World {
  test_support::TestServer server;
  // The last of alice's devices takes no part until the end: its first sync shows what the
  // server holds.
  AccountDevices alice{server, kAliceDevices + 1, "alice"};
  std::unique_ptr<AccountDevices> bob;
  m::Account stranger{"mallory", "", m::SecretKey::generate()};
  std::vector<Member> members;
  std::vector<SyncDevice*> alices, bobs;
  // The folder alice shares with bob.
  std::optional<Uuid> shared;

  explicit World(std::size_t bob_devices) {
    if (bob_devices) bob = std::make_unique<AccountDevices>(server, bob_devices, "bob");
    for (std::size_t i = 0; i < kAliceDevices; ++i) {
      alices.push_back(&alice.at(i));
      members.push_back({"a" + std::to_string(i), &alice.at(i), false});
    }
    for (std::size_t i = 0; i < bob_devices; ++i) {
      bobs.push_back(&bob->at(i));
      members.push_back({"b" + std::to_string(i), &bob->at(i), true});
    }
  }
  m::PublicKey bob_key() const { return bob->first().key(); }
};

// The server's records as a pull from the start hands them out to `d`'s account.
std::map<Uuid, m::SignedMeta> listed(ConvergenceRun& run, SyncDevice& d) {
  std::map<Uuid, m::SignedMeta> out;
  auto all = ks::net::fetch_updates(d.core->client, d.account(), 0);
  EXPECT_TRUE(all) << base::debug_string(all.error()) << "\n" << run.log;
  if (all)
    for (const auto& f : all->file_metadata) out.emplace(ks::tree::signed_id(f), f);
  return out;
}

bool live_grant_for(const m::Meta& meta, const m::PublicKey& key) {
  return std::ranges::any_of(m::meta_user_access_keys(meta), [&](const m::UserAccessInfo& g) {
    return !g.deleted && g.encrypted_for == key;
  });
}

bool is_live_folder(const m::SignedMeta& f) {
  const m::Meta& meta = ks::tree::meta_of(f);
  return m::is_folder(m::meta_file_type(meta)) && !m::meta_is_deleted(meta) &&
         !ks::tree::is_root(meta);
}

// Whether `id` lies below `top` (or is it) by `records`' parents.
bool within(const std::map<Uuid, m::SignedMeta>& records, Uuid id, const Uuid& top) {
  for (int i = 0; i < 64; ++i) {
    if (id == top) return true;
    auto it = records.find(id);
    if (it == records.end()) return false;
    const m::Meta& meta = ks::tree::meta_of(it->second);
    if (ks::tree::is_root(meta)) return false;
    id = m::meta_parent(meta);
  }
  return false;
}

// Whether `id` or a folder above it is deleted in `records`.
bool deleted_within(const std::map<Uuid, m::SignedMeta>& records, Uuid id) {
  for (int i = 0; i < 64; ++i) {
    auto it = records.find(id);
    if (it == records.end()) return false;
    const m::Meta& meta = ks::tree::meta_of(it->second);
    if (m::meta_is_deleted(meta)) return true;
    if (ks::tree::is_root(meta)) return false;
    id = m::meta_parent(meta);
  }
  return false;
}

// The server hands out `forged` in place of its record of that file; no device may take it.
void hand_out(ConvergenceRun& run, World& w, const m::SignedMeta& forged) {
  run.forged.insert(ks::encoding::encode_fixed(forged));
  test_support::hand_out_instead(w.server, forged);
}

// Records bob could sign that break the tree's shape only as the server's tree stands now: an
// honest change beside them (a sibling renamed, one of two folders moved) can make them a plain
// rename or move of his. So every device with nothing to push syncs at once and must refuse them;
// then the server hands out its own records of those files again (`stored`). Were it to go on
// handing out records it never stored, a device that took one in once a change beside made it
// plain would push over a version the server does not hold, and no push of its could go through
// until the lying stopped.
void refused_at_once(ConvergenceRun& run, World& w, const std::vector<m::SignedMeta>& forged,
                     const std::vector<m::SignedMeta>& stored) {
  for (const auto& member : w.members) {
    if (member.d->local_change_count() != 0) continue;
    test_support::sync_and_check(run, member.name, *member.d, true);
    if (testing::Test::HasFatalFailure()) return;
  }
  for (const auto& f : stored) test_support::hand_out_instead(w.server, f);
  for (const auto& f : forged) run.forged.erase(ks::encoding::encode_fixed(f));
}

void stop_lying(ConvergenceRun& run, World& w) {
  run.log += "the server stops lying\n";
  test_support::stop_lying(w.server);
}

// Alice's device withdraws bob's grant of the shared folder, or gives it again. A new grant
// ends the lying first: bob's key signing changes of the share after the withdrawal is only a
// forgery while he may not write it.
void toggle_share(ConvergenceRun& run, World& w, const Member& who) {
  auto record = who.d->record(*w.shared);
  if (!record) return;
  if (live_grant_for(ks::tree::meta_of(*record), w.bob_key())) {
    run.note(who.name, "withdraws bob's grant");
    auto r = svc::delete_share(*who.d->core, *w.shared, w.bob_key());
    if (!r) test_support::expect_user_refusal(run, r.error());
  } else {
    stop_lying(run, w);
    run.note(who.name, "shares with bob again");
    auto r = svc::share_file(*who.d->core, *w.shared, "bob", ks::tree::ShareMode::Write);
    if (!r) test_support::expect_user_refusal(run, r.error());
  }
}

// The server lies about one file (or two) whose record every device that can see it has synced
// as it is: a forged record hides the honest change it was made on, so a device that had not
// seen the record yet keeps an older version (or none), and a name it then gives or takes may
// clash with it until the lying stops.
void hostile_step(ConvergenceRun& run, World& w) {
  const auto of_alice = listed(run, w.alice.first());
  const auto of_bob = w.bob ? listed(run, w.bob->first()) : std::map<Uuid, m::SignedMeta>{};
  std::vector<m::SignedMeta> known;
  for (const auto* list : {&of_alice, &of_bob})
    for (const auto& [id, f] : *list) {
      if (list == &of_bob && of_alice.contains(id)) continue;
      if (of_alice.contains(id) && !test_support::synced_on_all(f, w.alices, false)) continue;
      if (of_bob.contains(id) && !test_support::synced_on_all(f, w.bobs, false)) continue;
      known.push_back(f);
    }
  // What lies in the share as bob's devices see it, or will once his grant is given again,
  // below a top whose upper folders they cannot see: there anyone's change is taken on trust, as
  // a writer up there could make it, so only what bob signs is forged there.
  std::vector<m::SignedMeta> strangers;
  for (const auto& f : known) {
    const Uuid id = ks::tree::signed_id(f);
    if (of_alice.contains(id) && of_bob.contains(id)) continue;
    if (w.shared && of_alice.contains(id) && within(of_alice, id, *w.shared)) continue;
    strangers.push_back(f);
  }
  if (known.empty()) return;
  auto known_record = [&](const Uuid& id) -> const m::SignedMeta* {
    for (const auto& f : known)
      if (ks::tree::signed_id(f) == id) return &f;
    return nullptr;
  };
  const m::PublicKey stranger_key = m::account_public_key(w.stranger);
  auto by_stranger = [&](m::Meta meta) { return test_support::signed_by(std::move(meta), w.stranger); };
  // One account alone meets the stranger's plain forgeries; two users meet them all.
  const int what = run.roll(0, w.bob ? 7 : 3);

  if (what == 4 && w.shared) {
    // Bob's key, after his grant is withdrawn on every device of alice's, deletes or renames a
    // file of the share; not while a device of alice's holds a grant for him still to push, as
    // once the server takes it bob may write the share again.
    const m::SignedMeta* top = known_record(*w.shared);
    if (!top || live_grant_for(ks::tree::meta_of(*top), w.bob_key())) return;
    for (SyncDevice* a : w.alices) {
      auto own = a->record(*w.shared);
      if (own && live_grant_for(ks::tree::meta_of(*own), w.bob_key())) return;
    }
    std::vector<m::SignedMeta> inside;
    for (const auto& f : known)
      if (ks::tree::signed_id(f) != *w.shared && of_alice.contains(ks::tree::signed_id(f)) &&
          !m::meta_is_deleted(ks::tree::meta_of(f)) &&
          within(of_alice, ks::tree::signed_id(f), *w.shared))
        inside.push_back(f);
    if (inside.empty()) return;
    m::Meta meta = ks::tree::meta_of(run.pick(inside));
    const bool deletes = run.chance(0.5);
    run.log += std::string("withdrawn bob ") + (deletes ? "deletes" : "renames") +
               short_id(m::meta_id(meta)) + "\n";
    if (deletes)
      m::meta_is_deleted(meta) = true;
    else
      m::meta_name(meta).hmac[0] ^= 1;
    hand_out(run, w, test_support::signed_by(std::move(meta), w.bob->first().account()));
    return;
  }
  if (what == 5) {
    // A folder moved under its own child, with a grant for the stranger to vouch for it.
    std::vector<std::pair<m::SignedMeta, Uuid>> pairs;
    for (const auto& child : strangers) {
      if (!is_live_folder(child)) continue;
      const m::SignedMeta* parent = known_record(m::meta_parent(ks::tree::meta_of(child)));
      if (parent && is_live_folder(*parent) && !of_bob.contains(ks::tree::signed_id(*parent)))
        pairs.emplace_back(*parent, ks::tree::signed_id(child));
    }
    if (pairs.empty()) return;
    const auto& [parent, child] = run.pick(pairs);
    m::Meta meta = ks::tree::meta_of(parent);
    run.log += "stranger moves" + short_id(m::meta_id(meta)) + " under its child" +
               short_id(child) + "\n";
    m::meta_parent(meta) = child;
    test_support::add_self_grant(meta, stranger_key);
    hand_out(run, w, by_stranger(std::move(meta)));
    return;
  }
  if (what == 6) {
    // A file moved into a folder no device can see: by bob's key for a file of alice's he cannot
    // see, else by the stranger's.
    std::vector<m::SignedMeta> files;
    for (const auto& f : strangers)
      if (!ks::tree::is_root(ks::tree::meta_of(f))) files.push_back(f);
    if (files.empty()) return;
    const m::SignedMeta& f = run.pick(files);
    m::Meta meta = ks::tree::meta_of(f);
    const bool bobs = w.bob && !of_bob.contains(m::meta_id(meta));
    run.log += std::string(bobs ? "bob" : "stranger") + " moves" + short_id(m::meta_id(meta)) +
               " out of sight\n";
    m::meta_parent(meta) = Uuid::new_v4();
    hand_out(run, w, bobs ? test_support::signed_by(std::move(meta), w.bob->first().account())
                          : by_stranger(std::move(meta)));
    return;
  }
  if (what == 7) {
    // The tree's shape broken by a key that may write there: bob's in the share while he may
    // write it (else the stranger's): a cycle between two sibling folders, or a file given its
    // sibling's name.
    const m::SignedMeta* top = w.shared ? known_record(*w.shared) : nullptr;
    const bool bobs = top && live_grant_for(ks::tree::meta_of(*top), w.bob_key()) &&
                      test_support::synced_on_all(*top, w.bobs, false);
    std::map<Uuid, std::vector<m::SignedMeta>> siblings;
    for (const auto& f : known) {
      const m::Meta& meta = ks::tree::meta_of(f);
      if (m::meta_is_deleted(meta) || ks::tree::is_root(meta)) continue;
      // Below a deleted folder no two names clash and no cycle counts: a rename or move there
      // is one bob could make before the folder went.
      const auto& records = of_alice.contains(m::meta_id(meta)) ? of_alice : of_bob;
      if (deleted_within(records, m::meta_parent(meta))) continue;
      if (bobs ? !of_bob.contains(m::meta_id(meta)) ||
                     !within(of_bob, m::meta_parent(meta), *w.shared)
               : of_bob.contains(m::meta_id(meta)) && of_alice.contains(m::meta_id(meta)))
        continue;
      siblings[m::meta_parent(meta)].push_back(f);
    }
    std::vector<std::vector<m::SignedMeta>> groups;
    for (auto& [parent, group] : siblings)
      if (group.size() >= 2) groups.push_back(group);
    if (groups.empty()) return;
    std::vector<m::SignedMeta> group = run.pick(groups);
    std::shuffle(group.begin(), group.end(), run.rng);
    const m::SignedMeta& p = group[0];
    const m::SignedMeta& q = group[1];
    auto sign = [&](m::Meta meta) {
      return bobs ? test_support::signed_by(std::move(meta), w.bob->first().account())
                  : by_stranger(std::move(meta));
    };
    const char* signer = bobs ? "bob" : "stranger";
    std::vector<m::SignedMeta> made, stored;
    if (is_live_folder(p) && is_live_folder(q) && run.chance(0.6)) {
      run.log += std::string(signer) + " closes a cycle of" + short_id(ks::tree::signed_id(p)) +
                 " and" + short_id(ks::tree::signed_id(q)) + "\n";
      SyncDevice& d = bobs ? w.bob->first() : w.alice.first();
      const Uuid pid = ks::tree::signed_id(p), qid = ks::tree::signed_id(q);
      // The stranger makes up the keys it never held.
      const m::AesKey pk = bobs ? d.file_key(pid) : m::new_aes_key();
      const m::AesKey qk = bobs ? d.file_key(qid) : m::new_aes_key();
      m::Meta pm = ks::tree::meta_of(p), qm = ks::tree::meta_of(q);
      // As the signer can make them: each rewrapped under the other's key.
      test_support::move_under(pm, d, qid, pk, qk, "p");
      test_support::move_under(qm, d, pid, qk, pk, "q");
      made.push_back(sign(std::move(pm)));
      made.push_back(sign(std::move(qm)));
      stored = {p, q};
    } else {
      run.log += std::string(signer) + " gives" + short_id(ks::tree::signed_id(q)) +
                 " the name of" + short_id(ks::tree::signed_id(p)) + "\n";
      m::Meta qm = ks::tree::meta_of(q);
      if (bobs) {
        // Bob names it as his device can: the sibling's name under the file's own key. The name
        // the server holds, not the one his device shows: a rename of the sibling he has not
        // pushed yet would make the record a plain rename into a free name.
        SyncDevice& d = w.bob->first();
        const Uuid parent = m::meta_parent(qm);
        auto name = m::decrypt_file_name(m::meta_name(ks::tree::meta_of(p)),
                                         d.file_key(ks::tree::signed_id(p)));
        ASSERT_TRUE(name) << base::debug_string(name.error());
        auto secret = m::encrypt_file_name(*name, d.file_key(ks::tree::signed_id(q)),
                                           d.file_key(parent));
        ASSERT_TRUE(secret);
        m::meta_name(qm) = *secret;
      } else {
        m::meta_name(qm) = m::meta_name(ks::tree::meta_of(p));
      }
      made.push_back(sign(std::move(qm)));
      stored = {q};
    }
    for (const auto& f : made) hand_out(run, w, f);
    if (bobs) refused_at_once(run, w, made, stored);
    return;
  }
  // The stranger's plain forgeries.
  if (strangers.empty()) return;
  const int kind = what % 4;
  m::Meta meta = ks::tree::meta_of(run.pick(strangers));
  const char* kinds[] = {"deletes", "renames", "takes over", "grants itself write on"};
  run.log += std::string("stranger ") + kinds[kind] + short_id(m::meta_id(meta)) + "\n";
  if (kind == 0) {
    m::meta_is_deleted(meta) = true;
  } else if (kind == 1) {
    m::meta_name(meta).hmac[0] ^= 1;
  } else if (kind == 2) {
    m::meta_owner(meta) = stranger_key;
  } else {
    test_support::add_self_grant(meta, stranger_key);
  }
  hand_out(run, w, by_stranger(std::move(meta)));
}

void converge(std::uint64_t seed, std::size_t bob_devices) {
  World w(bob_devices);
  ConvergenceRun run(seed);
  run.forbidden_keys.push_back(m::account_public_key(w.stranger));
  auto sync = [&](const Member& m) {
    test_support::sync_and_check(run, m.name, *m.d, w.bob != nullptr);
    if (!m.bob || testing::Test::HasFatalFailure()) return;
    // A withdrawal takes the share out of bob's tree; given again, it waits among his pending
    // shares until he places it again, as accepting it does.
    auto pending = svc::get_pending_shares(*m.d->core);
    ASSERT_TRUE(pending) << base::debug_string(pending.error());
    for (const auto& f : *pending) {
      if (f.id != *w.shared) continue;
      run.note(m.name, "places the share again");
      auto link = svc::create_file(*m.d->core, "shared", m.d->root(), m::file_type::Link{f.id});
      if (!link) test_support::expect_user_refusal(run, link.error());
    }
  };

  // The imported devices learn their root from their first pull.
  for (const auto& member : w.members) {
    if (member.bob) continue;
    sync(member);
    if (testing::Test::HasFatalFailure()) return;
  }
  if (w.bob) {
    SyncDevice& a0 = w.alice.first();
    w.shared = test_support::make(a0, "/shared/");
    run.kept.insert(*w.shared);
    auto shared = svc::share_file(*a0.core, *w.shared, "bob", ks::tree::ShareMode::Write);
    ASSERT_TRUE(shared) << base::debug_string(shared.error());
    sync(w.members[0]);
    if (testing::Test::HasFatalFailure()) return;
    // Bob's first sync places the share in his tree.
    for (const auto& member : w.members) {
      sync(member);
      if (testing::Test::HasFatalFailure()) return;
    }
  }

  std::vector<std::size_t> order(w.members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int round = 0; round < kRounds; ++round) {
    run.log += "round " + std::to_string(round) + "\n";
    std::shuffle(order.begin(), order.end(), run.rng);
    for (std::size_t i : order) {
      const Member& member = w.members[i];
      if (run.chance(hostile_chance())) {
        hostile_step(run, w);
        if (testing::Test::HasFatalFailure()) return;
      }
      const int ops = run.roll(0, kOpsPerTurn);
      for (int k = 0; k < ops; ++k) test_support::random_operation(run, member.name, *member.d, w.shared);
      if (w.shared && !member.bob && run.chance(kShareChance)) toggle_share(run, w, member);
      // Some devices stay offline for a round or two, so changes pile up on both sides.
      if (run.chance(0.7)) {
        sync(member);
        if (testing::Test::HasFatalFailure()) return;
      }
    }
  }
  // The server hands out what it stores again; the devices never recorded a version past a
  // change they refused, so their next pulls bring those files back to what the server holds.
  stop_lying(run, w);
  // A round in order pushes what every device holds; then bob may write the share again, if a
  // withdrawal stands, and two more rounds bring every device's last changes to every other.
  for (const auto& member : w.members) {
    sync(member);
    if (testing::Test::HasFatalFailure()) return;
  }
  if (w.shared) {
    // Alice's first device synced before the others pushed: it pulls what they pushed (a
    // withdrawal among it) before it looks at the grant.
    sync(w.members[0]);
    if (testing::Test::HasFatalFailure()) return;
    auto record = w.alice.first().record(*w.shared);
    ASSERT_TRUE(record) << run.log;
    if (!live_grant_for(ks::tree::meta_of(*record), w.bob_key())) toggle_share(run, w, w.members[0]);
  }
  for (int final_round = 0; final_round < 2; ++final_round)
    for (const auto& member : w.members) {
      sync(member);
      if (testing::Test::HasFatalFailure()) return;
    }

  const SeenTree alices = w.alice.first().tree();
  for (std::size_t i = 1; i < kAliceDevices; ++i)
    EXPECT_EQ(w.alice.at(i).tree(), alices) << "a" << i << " differs\n" << run.log;
  SyncDevice& fresh = w.alice.at(kAliceDevices);
  test_support::sync_and_check(run, "fresh", fresh);
  if (testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(fresh.tree(), alices) << "the server's tree differs\n" << run.log;
  std::vector<const SeenTree*> trees{&alices};
  SeenTree bobs;
  if (w.bob) {
    bobs = w.bob->first().tree();
    for (std::size_t i = 1; i < w.bobs.size(); ++i)
      EXPECT_EQ(w.bob->at(i).tree(), bobs) << "b" << i << " differs\n" << run.log;
    EXPECT_EQ(test_support::subtree(bobs, *w.shared), test_support::subtree(alices, *w.shared))
        << "bob's share differs from alice's\n" << run.log << test_support::tree_text(alices)
        << test_support::tree_text(bobs);
    trees.push_back(&bobs);
  }
  for (const auto& member : w.members) test_support::expect_valid_and_pushed(run, member.name, *member.d);
  test_support::expect_valid_and_pushed(run, "fresh", fresh);
  std::vector<SyncDevice*> witnesses{&w.alice.first()};
  if (w.bob) witnesses.push_back(&w.bob->first());
  test_support::expect_nothing_lost(run, trees, witnesses);
}

std::uint64_t seed_of(std::uint64_t param) {
  if (const char* s = std::getenv("KS_CONVERGENCE_SEED")) return std::strtoull(s, nullptr, 10);
  return param;
}

class SyncConvergence : public testing::TestWithParam<std::uint64_t> {};

TEST_P(SyncConvergence, EveryDeviceOfOneAccountEndsWithTheSameTreeAndNothingIsLost) {
  const std::uint64_t seed = seed_of(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed));
  converge(seed, 0);
}

TEST_P(SyncConvergence, TwoUsersSharingAFolderEndWithTheSameTreesAndNothingIsLost) {
  const std::uint64_t seed = seed_of(GetParam());
  SCOPED_TRACE("seed " + std::to_string(seed));
  converge(seed, 2);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SyncConvergence, testing::Range<std::uint64_t>(1, 22));

}  // namespace
}  // namespace sync_convergence_test
