// Random histories of three users' trees, all of which this device holds: whatever the users
// change through the tree's own edits, each change validated as the user's own client validates
// it and signed by that user, this device's pull takes every file's latest record; and the same
// records re-signed by a key that never held a file's key are refused, all together and each one
// among the honest others. The named histories below pin the cases the random ones found.
//
// KS_TRUST_SEEDS raises the number of random histories (KS_TRUST_SEED runs one); a failure prints
// its seed and history, and the records of each file refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "ks/sync/trust_test_support.h"

namespace ks::sync {
namespace trust_property {

using namespace ks::sync::testing;

constexpr std::uint64_t kSeedBase = 0x7275'5374'2026'1217ULL;
constexpr int kDefaultSeeds = 16;

// The seeds to run: KS_TRUST_SEED names one (as a failure prints it), KS_TRUST_SEEDS how many
// from the first.
std::vector<std::uint64_t> seeds() {
  if (const char* v = std::getenv("KS_TRUST_SEED")) return {std::strtoull(v, nullptr, 10)};
  int n = kDefaultSeeds;
  if (const char* v = std::getenv("KS_TRUST_SEEDS")) n = std::max(1, std::atoi(v));
  std::vector<std::uint64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(kSeedBase + static_cast<std::uint64_t>(i));
  return out;
}

const char* const kNames[] = {"a", "b", "notes.md", "plan.md", "x"};

class History {
 public:
  History(TrustWorld& w, std::uint64_t seed) : w_(w), rng_(seed) {}

  // Each user's tree with a few folders and documents, and grants among the users, Write and
  // Read; the device syncs it all.
  void build() {
    for (FixtureUser* u : w_.users()) {
      std::vector<Uuid> folders{u->root};
      for (int i = 0, n = pick(2, 4); i < n; ++i)
        if (auto f = w_.create(*u, any(folders), w_.who(*u).substr(0, 1) + std::to_string(i), true))
          folders.push_back(*f);
      for (int i = 0, n = pick(1, 3); i < n; ++i)
        (void)w_.create(*u, any(folders), "doc" + std::to_string(i) + ".md", false);
    }
    for (FixtureUser* u : w_.users())
      for (int i = 0, n = pick(1, 3); i < n; ++i) share_step(*u);
    w_.sync();
  }

  // One random edit by a random user of what that user can reach; false when the user's client
  // refused it.
  bool step() {
    FixtureUser& u = *w_.users()[static_cast<std::size_t>(pick(0, 2))];
    const auto mine = reach(u, true, false);
    const auto places = reach(u, true, true);
    if (mine.empty() || places.empty()) return false;
    switch (pick(0, 13)) {
      case 0:
      case 1:
        return w_.create(u, any(places), kNames[pick(0, 4)], pick(0, 2) == 0).has_value();
      case 2:
      case 3:
        return w_.write(u, any(mine));
      case 4:
      case 5:
        return w_.rename(u, any(mine), kNames[pick(0, 4)]);
      case 6:
      case 7:
      case 8: {
        // Mostly into a folder of another owner: into or out of a share.
        const Uuid id = any(mine);
        std::vector<Uuid> away;
        for (const auto& p : places)
          if (tm::meta_owner(w_.now(p)) != tm::meta_owner(w_.now(id))) away.push_back(p);
        return w_.move(u, id, !away.empty() && pick(0, 2) != 0 ? any(away) : any(places));
      }
      case 9:
        return w_.remove(u, any(mine));
      case 10:
      case 11:
        return share_step(u);
      default:
        return withdraw_step(u);
    }
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::mt19937_64& rng() { return rng_; }

 private:
  template <class T>
  const T& any(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))];
  }
  // The live files `u` may read (or write), folders only when asked; roots count as folders.
  std::vector<Uuid> reach(const FixtureUser& u, bool write, bool folders) {
    auto view = tree::CachingTree(tree::CoreTree(&w_.server));
    std::vector<Uuid> out;
    for (const auto& id : w_.ids()) {
      const tm::Meta& m = w_.now(id);
      if (folders ? !tm::is_folder(tm::meta_file_type(m)) : tree::is_root(m)) continue;
      auto deleted = tree::is_deleted(view, id);
      if (!deleted || *deleted) continue;
      auto mode = tree::access_mode(view, u.pk, id);
      if (!mode || !*mode || (write && **mode < tm::UserAccessMode::Write)) continue;
      out.push_back(id);
    }
    return out;
  }

  bool share_step(FixtureUser& u) {
    auto others = w_.users();
    std::erase(others, &u);
    const auto mine = reach(u, true, false);
    if (mine.empty()) return false;
    const bool write = pick(0, 2) != 0;
    return w_.share(u, any(mine), *any(others), write ? ShareMode::Write : ShareMode::Read);
  }
  // A grant on a file `u` can reach: another's, or `u`'s own given up.
  bool withdraw_step(FixtureUser& u) {
    std::vector<std::pair<Uuid, FixtureUser*>> grants;
    for (const auto& id : reach(u, false, false))
      for (const auto& g : tm::meta_user_access_keys(w_.now(id)))
        for (FixtureUser* v : w_.users())
          if (!g.deleted && g.encrypted_for == v->pk) grants.emplace_back(id, v);
    if (grants.empty()) return false;
    const auto& [id, v] = any(grants);
    return w_.withdraw(u, id, *v);
  }

  TrustWorld& w_;
  std::mt19937_64 rng_;
};

TEST(TrustProperty, HonestHistoriesAreTakenAndAStrangersCopiesRefused) {
  for (const std::uint64_t seed : seeds()) {
    TrustWorld w;
    History h(w, seed);
    h.build();
    std::string problems;
    for (int i = 0, steps = h.pick(20, 50); i < steps && problems.empty(); ++i) {
      if (!h.step()) continue;
      if (h.pick(0, 5) == 0) {
        problems = w.judge_pull(&h.rng());
        w.sync();
      }
    }
    if (problems.empty() && w.pending() > 0) problems = w.judge_pull(&h.rng());
    if (!problems.empty()) {
      ADD_FAILURE() << "seed " << seed << " (KS_TRUST_SEED=" << seed
                    << " runs it alone)\nhistory:\n"
                    << w.story() << problems;
      return;
    }
  }
}

// Small histories, each after a sync of the tree it starts from; the pull must take them all
// and refuse a stranger's copies.
struct Case {
  const char* name;
  std::function<void(TrustWorld&)> history;
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const Case kHistories[] = {
    {"a reader gives up his grant on a file another renamed",
     [](TrustWorld& w) {
       auto dir = *w.create(w.alice, w.alice.root, "dir", true);
       auto f = *w.create(w.alice, dir, "f.md", false);
       w.share(w.alice, dir, w.bob, ShareMode::Write);
       w.share(w.alice, f, w.carol, ShareMode::Read);
       w.sync();
       w.rename(w.bob, f, "g.md");
       w.withdraw(w.carol, f, w.carol);
     }},
    {"a grant lowered and then withdrawn after its holder wrote",
     [](TrustWorld& w) {
       auto dir = *w.create(w.alice, w.alice.root, "dir", true);
       w.share(w.alice, dir, w.bob, ShareMode::Write);
       w.sync();
       w.create(w.bob, dir, "new.md", false);
       w.share(w.alice, dir, w.bob, ShareMode::Read);
       w.withdraw(w.alice, dir, w.bob);
     }},
    {"a grant given and withdrawn while its holder made a folder and a file in it",
     [](TrustWorld& w) {
       auto dir = *w.create(w.alice, w.alice.root, "dir", true);
       w.sync();
       w.share(w.alice, dir, w.bob, ShareMode::Write);
       auto sub = *w.create(w.bob, dir, "sub", true);
       w.create(w.bob, sub, "f.md", false);
       w.withdraw(w.alice, dir, w.bob);
     }},
    {"a file this account reads shared with it to write and edited by it at once",
     [](TrustWorld& w) {
       auto dir = *w.create(w.bob, w.bob.root, "dir", true);
       auto f = *w.create(w.bob, dir, "f.md", false);
       w.share(w.bob, dir, w.alice, ShareMode::Read);
       w.sync();
       w.share(w.bob, f, w.alice, ShareMode::Write);
       w.write(w.alice, f);
     }},
    {"a file shared with a collaborator who then moves it into his own tree",
     [](TrustWorld& w) {
       auto dir = *w.create(w.alice, w.alice.root, "dir", true);
       auto f = *w.create(w.alice, dir, "f.md", false);
       auto his = *w.create(w.bob, w.bob.root, "his", true);
       w.share(w.alice, dir, w.bob, ShareMode::Write);
       w.share(w.bob, his, w.alice, ShareMode::Write);
       w.sync();
       w.share(w.alice, f, w.bob, ShareMode::Write);
       w.move(w.bob, f, his);
     }},
    {"a file of one user shared by another with a third, who moves it into his own tree",
     [](TrustWorld& w) {
       auto dir = *w.create(w.bob, w.bob.root, "dir", true);
       auto f = *w.create(w.bob, dir, "f.md", false);
       w.share(w.bob, dir, w.alice, ShareMode::Write);
       w.share(w.bob, dir, w.carol, ShareMode::Write);
       w.sync();
       w.share(w.alice, f, w.carol, ShareMode::Read);
       w.move(w.carol, f, w.carol.root);
     }},
    {"a file taken out of a share, shared with its owner there and moved back",
     [](TrustWorld& w) {
       auto dir = *w.create(w.alice, w.alice.root, "dir", true);
       auto f = *w.create(w.alice, dir, "f.md", false);
       w.share(w.alice, dir, w.bob, ShareMode::Write);
       w.sync();
       w.move(w.bob, f, w.bob.root);
       w.share(w.bob, f, w.alice, ShareMode::Read);
       w.move(w.bob, f, dir);
     }},
    {"a grant given and given up by its holder",
     [](TrustWorld& w) {
       auto dir = *w.create(w.alice, w.alice.root, "dir", true);
       w.sync();
       w.share(w.alice, dir, w.carol, ShareMode::Write);
       w.withdraw(w.carol, dir, w.carol);
     }},
    {"a grant given again and given up by its holder",
     [](TrustWorld& w) {
       auto dir = *w.create(w.alice, w.alice.root, "dir", true);
       w.share(w.alice, dir, w.bob, ShareMode::Write);
       w.share(w.alice, dir, w.carol, ShareMode::Read);
       w.sync();
       w.withdraw(w.alice, dir, w.bob);
       w.sync();
       w.share(w.alice, dir, w.bob, ShareMode::Write);
       w.withdraw(w.bob, dir, w.bob);
     }},
    {"a grant lowered after its holder made a folder and a file in it",
     [](TrustWorld& w) {
       auto dir = *w.create(w.alice, w.alice.root, "dir", true);
       w.share(w.alice, dir, w.bob, ShareMode::Write);
       w.sync();
       auto sub = *w.create(w.bob, dir, "sub", true);
       w.create(w.bob, sub, "f.md", false);
       w.share(w.alice, dir, w.bob, ShareMode::Read);
     }},
    {"a move into a folder below a grant given and withdrawn",
     [](TrustWorld& w) {
       auto top = *w.create(w.carol, w.carol.root, "top", true);
       auto sub = *w.create(w.carol, top, "sub", true);
       auto his = *w.create(w.bob, w.bob.root, "his", true);
       w.share(w.bob, his, w.alice, ShareMode::Read);
       w.share(w.carol, top, w.alice, ShareMode::Read);
       w.sync();
       w.share(w.carol, top, w.bob, ShareMode::Write);
       w.move(w.bob, his, sub);
       w.withdraw(w.carol, top, w.bob);
     }},
    {"a folder moved into the one that left it, then signed by its new owner",
     [](TrustWorld& w) {
       auto theirs = *w.create(w.carol, w.carol.root, "theirs", true);
       auto outer = *w.create(w.bob, w.bob.root, "outer", true);
       auto inner = *w.create(w.bob, outer, "inner", true);
       w.share(w.carol, theirs, w.bob, ShareMode::Write);
       w.sync();
       w.move(w.bob, inner, theirs);
       w.move(w.bob, outer, inner);
       w.share(w.carol, outer, w.alice, ShareMode::Read);
     }},
    {"a collaborator moves his file into a share and back out",
     [](TrustWorld& w) {
       auto shared = *w.create(w.alice, w.alice.root, "shared", true);
       auto mine = *w.create(w.bob, w.bob.root, "mine.md", false);
       w.share(w.alice, shared, w.bob, ShareMode::Write);
       w.share(w.bob, mine, w.alice, ShareMode::Read);
       w.sync();
       w.move(w.bob, mine, shared);
       w.write(w.alice, mine);
       w.sync();
       w.move(w.bob, mine, w.bob.root);
     }},
};

class TrustHistories : public ::testing::TestWithParam<Case> {};

TEST_P(TrustHistories, AreTakenAndAStrangersCopiesRefused) {
  TrustWorld w;
  GetParam().history(w);
  ASSERT_EQ(w.refused_edits, 0) << w.story();
  ASSERT_GT(w.pending(), 0u) << w.story();
  EXPECT_EQ(w.judge_pull(), "") << w.story();
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string out;
  for (const char* c = info.param.name; *c; ++c)
    out += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(Named, TrustHistories, ::testing::ValuesIn(kHistories), case_name);

}  // namespace trust_property
}  // namespace ks::sync
