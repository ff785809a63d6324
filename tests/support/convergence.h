#pragma once
// The parts of a random convergence run: devices of one or more users make random changes
// (create, rename, move, delete, append a line) and sync; the run keeps what it needs to tell,
// at the end, whether anything a device made or wrote is gone without a deletion that took it.
//
//   test_support::ConvergenceRun run(seed);
//   random_operation(run, "a0", device);             // one change; a user's refusal is no fault
//   sync_and_check(run, "a0", device);               // the sync must work; no forgery taken in
//   ... final syncs ...
//   expect_nothing_lost(run, {&alice_tree, &bob_tree}, {&a0, &b0});
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"
#include "ks/model/errors.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"
#include "support/sync_devices.h"

namespace test_support {

struct ConvergenceRun {
  std::mt19937_64 rng;
  std::string log;
  // Every file a device made, and every line it added to a document.
  std::set<base::Uuid> created;
  std::vector<std::pair<base::Uuid, std::string>> lines;
  // The files some device deleted.
  std::set<base::Uuid> deleted;
  // Every folder each file made in the run was made in or moved into, by any device: where moves
  // of two devices meet, the sync decides which holds, and a deleted folder takes what it holds.
  std::map<base::Uuid, std::set<base::Uuid>> placed_in;
  // Every document each added line was seen in on some device: the one it was written to, and
  // the conflict copies a sync put it in.
  std::map<std::string, std::set<base::Uuid>> homes;
  int next_line = 0;
  // The lines each device wrote and has not pushed yet (indices into `lines`), and the lines a
  // device deleted with their document (or a folder above it) before it pushed them.
  std::map<std::string, std::vector<std::size_t>> unpushed;
  std::set<std::string> deleted_unpushed;
  // Keys that no device may ever take a record of, and records (as bytes) no device may ever
  // take: what was forged.
  std::vector<ks::model::PublicKey> forbidden_keys;
  std::set<base::Bytes> forged;
  // Files a random operation never deletes (a share's top, so that the share lasts).
  std::set<base::Uuid> kept;
  // Syncs that failed and worked when made again, with the failure.
  std::vector<std::string> failed_syncs;

  explicit ConvergenceRun(std::uint64_t seed) : rng(seed) {}
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
  int roll(int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); }
  void note(const std::string& who, const std::string& s) { log += who + ": " + s + "\n"; }
};

// The first 8 hex digits of an id, in brackets, for the log.
std::string short_id(const base::Uuid& id);

// A refusal a user could meet (a name taken, a folder moved into itself, no permission): the
// operation just does not happen. Anything else is a fault.
void expect_user_refusal(ConvergenceRun& run, const ks::KsErr& e);

// Notes which documents of a device's tree hold which of the added lines.
void observe(ConvergenceRun& run, const SeenTree& tree);

// One random change on `d`. When `boundary` is a folder the device sees, half the moves take a
// file across it: from inside it to outside, or the other way.
void random_operation(ConvergenceRun& run, const std::string& who, SyncDevice& d,
                      const std::optional<base::Uuid>& boundary = std::nullopt);

// A sync that must work, and leave no forged record in the device's tables. With `again`, one
// that fails is noted (in `failed_syncs`) and made again at once, which must work: no sync may
// fail for good.
void sync_and_check(ConvergenceRun& run, const std::string& who, SyncDevice& d,
                    bool again = false);

// Whether the server record `f` is what every one of `devices` holds as last synced; a device
// that holds no record of it counts when `missing_ok`.
bool synced_on_all(const ks::model::SignedMeta& f, const std::vector<SyncDevice*>& devices,
                   bool missing_ok);

// The device's view keeps every rule of a tree, and nothing waits to be pushed.
void expect_valid_and_pushed(const ConvergenceRun& run, const std::string& who, SyncDevice& d);

// Every file made in the run is in one of `trees`, and every line written in one of their
// documents, unless a deletion of the run took it; `witnesses` tell (by their last-synced
// state) which folders a file lay in.
void expect_nothing_lost(ConvergenceRun& run, const std::vector<const SeenTree*>& trees,
                         const std::vector<SyncDevice*>& witnesses);

// The part of `tree` below `top` (which it shows at some path), by paths relative to it.
SeenTree subtree(const SeenTree& tree, const base::Uuid& top);

// The tree as text, for failure messages: each path with its id and the lines of its content.
std::string tree_text(const SeenTree& tree);

}  // namespace test_support
