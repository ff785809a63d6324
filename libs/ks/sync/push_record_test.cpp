#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/debug.h"
#include "ks/core/transactions.h"
#include "ks/model/meta_builders.h"
#include "ks/service/files_test_support.h"
#include "ks/sync/push.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/edits.h"

namespace ks::sync {
namespace {

namespace m = ks::model;
using base::Uuid;

// What the server accepted is recorded in transactions of a few files each, and the tables end
// as one transaction leaves them: every pushed value last synced, a local change kept only where
// the file moved on after the push, and nothing else touched.
TEST(SyncPushRecord, BatchesLeaveTheTablesOneTransactionLeaves) {
  struct Case {
    std::size_t batch;
  };
  for (const Case c : {Case{kRecordBatch}, Case{1}, Case{2}, Case{3}, Case{7}}) {
    SCOPED_TRACE(c.batch);
    service::testing::ServiceCore core;
    std::vector<Uuid> synced, fresh;
    for (int i = 0; i < 3; ++i)
      synced.push_back(core.fx.add(core.root(), "old" + std::to_string(i) + ".md",
                                   m::file_type::Document{}));
    core.store(synced);
    for (int i = 0; i < 4; ++i)
      fresh.push_back(core.fx.add(core.root(), "new" + std::to_string(i) + ".md",
                                  m::file_type::Document{}, &core.me(), true));
    const auto rename = [&](const Uuid& id, const std::string& name) {
      core.fx.change(
          id,
          [&](m::Meta& meta) {
            m::meta_name(meta) =
                *m::encrypt_file_name(name, core.fx.keys.at(id), core.fx.keys.at(core.root()));
          },
          &core.me(), true);
    };
    for (std::size_t i = 0; i < synced.size(); ++i)
      rename(synced[i], "renamed" + std::to_string(i) + ".md");
    // What was pushed: every local change as it stood then.
    std::vector<m::SignedMeta> pushed;
    for (const auto& id : fresh) pushed.push_back(*core.fx.local.get(id));
    for (const auto& id : synced) pushed.push_back(*core.fx.local.get(id));
    // Since the push, one new file and one renamed file moved on here, and one file not pushed
    // was changed: their local changes stay.
    rename(fresh[1], "moved on.md");
    rename(synced[2], "moved on again.md");
    auto unpushed = core.fx.add(core.root(), "later.md", m::file_type::Document{}, &core.me(), true);
    ASSERT_TRUE(core::in_write_transaction(core.ks(), [&](core::WriteTx& tx) -> Result<void> {
      for (const auto& [id, v] : core.fx.local.get())
        (void)tx->table<core::kLocalMetadata>().insert(id, v);
      return {};
    }));

    auto r = record_pushed(core.ks(), pushed, c.batch);
    ASSERT_TRUE(r) << base::debug_string(r.error());

    auto tx = core::ro_transaction(core.ks());
    const auto& base = tx->table<core::kBaseMetadata>();
    const auto& local = tx->table<core::kLocalMetadata>();
    for (const auto& p : pushed) {
      const Uuid id = tree::signed_id(p);
      ASSERT_NE(base.get(id), nullptr);
      EXPECT_TRUE(*base.get(id) == p);
    }
    std::vector<Uuid> kept = local.keys();
    std::sort(kept.begin(), kept.end());
    std::vector<Uuid> want{fresh[1], synced[2], unpushed};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want);
    EXPECT_TRUE(*local.get(fresh[1]) == *core.fx.local.get(fresh[1]));
    EXPECT_TRUE(*local.get(synced[2]) == *core.fx.local.get(synced[2]));
    EXPECT_EQ(base.get(unpushed), nullptr);
    EXPECT_EQ(base.get().size(), 1 + synced.size() + fresh.size());
  }
}

using Table = tallydb::LookupTable<Uuid, m::SignedMeta>;

Uuid uid(std::uint8_t n) {
  Uuid u;
  u.bytes.fill(0);
  u.bytes[0] = n;
  u.bytes[15] = 0x42;
  return u;
}

// A record whose name byte is what equality sees; the time is not, so two records may be equal
// and still two different records.
m::SignedMeta record(std::uint8_t id, std::uint8_t name, std::int64_t time) {
  static const m::PublicKey owner = m::SecretKey::generate().public_key();
  m::MetaV1 meta;
  meta.id = uid(id);
  meta.parent = uid(0);
  meta.file_type = m::file_type::Folder{};
  meta.name.hmac.fill(name);
  meta.owner = owner;
  m::SignedMeta s;
  s.timestamped_value.value = meta;
  s.timestamped_value.timestamp = time;
  s.public_key = owner;
  return s;
}

bool same_record(const m::SignedMeta* a, const m::SignedMeta* b) {
  if (!a || !b) return a == b;
  return *a == *b && a->timestamped_value.timestamp == b->timestamped_value.timestamp;
}

// Last-synced and local tables (a local change equal to its last-synced value among them, as a
// user who undoes an edit leaves one), and what the server accepted of them: local values as
// they stood, values the push changed and files the push moved back to their synced value, each
// file once, as both push steps list them.
struct Seeded {
  Table base, local;
  std::vector<m::SignedMeta> pushed;

  explicit Seeded(unsigned seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int files = 4 + pick(40);
    std::int64_t time = 0;
    for (int i = 1; i <= files; ++i) {
      const auto id = static_cast<std::uint8_t>(i);
      const bool synced = pick(4) != 0, changed = !synced || pick(2) == 0;
      const auto synced_name = static_cast<std::uint8_t>(pick(3));
      if (synced) (void)base.insert(uid(id), record(id, synced_name, ++time));
      if (changed) {
        const auto name = pick(4) == 0 ? synced_name : static_cast<std::uint8_t>(pick(3));
        (void)local.insert(uid(id), record(id, name, ++time));
      }
      if (pick(3) == 0) continue;
      const m::SignedMeta* now = local.get(uid(id)) ? local.get(uid(id)) : base.get(uid(id));
      switch (pick(3)) {
        case 0: pushed.push_back(*now); break;
        case 1: pushed.push_back(record(id, static_cast<std::uint8_t>(pick(3)), ++time)); break;
        default: pushed.push_back(record(id, synced_name, ++time)); break;
      }
    }
    std::shuffle(pushed.begin(), pushed.end(), rng);
    base.take_pending(1);
    local.take_pending(1);
  }
};

// Recording a push batch by batch, each looking only at its own files, leaves the tables exactly
// as the promotion of the whole tables in one piece leaves them, and writes no local record that
// stays as it was.
TEST(SyncPushRecord, BatchPromotionEqualsTheWholeTablesOne) {
  for (unsigned seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    Seeded whole(seed), batched(seed);
    ASSERT_TRUE(tree::promote_pushed(whole.base, whole.local, whole.pushed));

    std::map<Uuid, std::optional<m::SignedMeta>> local_before;
    for (const auto& id : batched.local.keys()) local_before[id] = *batched.local.get(id);
    std::mt19937 rng(seed + 1000);
    const std::size_t batch = 1 + rng() % std::max<std::size_t>(batched.pushed.size(), 1);
    for (std::size_t from = 0;; from += batch) {
      const std::size_t to = std::min(batched.pushed.size(), from + batch);
      const std::vector<m::SignedMeta> part(batched.pushed.begin() + from,
                                            batched.pushed.begin() + to);
      ASSERT_TRUE(promote_pushed_files(batched.base, batched.local, part,
                                       to == batched.pushed.size()));
      if (to == batched.pushed.size()) break;
    }

    for (const Table* t : {&whole.base, &whole.local}) {
      const Table& other = t == &whole.base ? batched.base : batched.local;
      auto want = t->keys(), got = other.keys();
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want);
      for (const auto& id : want) EXPECT_TRUE(same_record(other.get(id), t->get(id)));
    }
    auto written = batched.local.pending_keys();
    ASSERT_TRUE(written);
    for (const auto& id : *written) {
      const auto it = local_before.find(id);
      const m::SignedMeta* was = it == local_before.end() ? nullptr : &*it->second;
      EXPECT_FALSE(same_record(was, batched.local.get(id))) << "wrote an unchanged local record";
    }
  }
}

// A pushed file that neither table holds fails the recording, whole or by batch.
TEST(SyncPushRecord, BatchPromotionOfAnUnknownFileFails) {
  Table base, local;
  (void)base.insert(uid(1), record(1, 1, 1));
  auto r = promote_pushed_files(base, local, {record(1, 2, 2), record(7, 1, 3)}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KsErrKind::FileNonexistent);
}

}  // namespace
}  // namespace ks::sync
