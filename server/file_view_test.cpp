// The questions routes ask of the server's files, where one answer is kept for the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "file_view.h"
#include "test_fixture.h"

namespace server {
namespace {

namespace m = ks::model;

using FileViewFixture = ApiFixture;

// ListedFor answers for each file what listed_for answers, in whatever order the files are
// asked about, over trees with every shape a walk up meets: roots, parents that are missing,
// loops (whose answer depends on where the walk enters), grants given and withdrawn, and
// deletions above and below what a user may read.
TEST_F(FileViewFixture, ListedForAnswersAsAWalkOfEachFileDoes) {
  const std::vector<User> users = {make_user("alice"), make_user("bob"), make_user("carol")};
  std::size_t listed = 0, unlisted = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    constexpr std::size_t kFiles = 48;
    std::vector<base::Uuid> ids(kFiles);
    for (auto& id : ids) id = base::Uuid::new_v4();
    std::vector<m::SignedMeta> files;
    for (std::size_t i = 0; i < kFiles; ++i) {
      const User& owner = users[pick(users.size())];
      // Mostly a folder made before (a tree), else a later one (loops), itself (a root) or an
      // id nobody has.
      const std::size_t shape = pick(10);
      base::Uuid parent = i > 0 ? ids[pick(i)] : ids[0];
      if (shape == 0) parent = ids[i];
      if (shape == 1) parent = base::Uuid::new_v4();
      if (shape == 2) parent = ids[pick(kFiles)];
      m::Meta meta = file_meta(owner.key(), parent, "f", m::file_type::Folder{}, ids[i]);
      if (pick(5) == 0) m::meta_is_deleted(meta) = true;
      if (pick(4) == 0) {
        auto g = grant(owner, users[pick(users.size())], m::UserAccessMode::Read);
        g.deleted = pick(3) == 0;
        m::meta_user_access_keys(meta).push_back(g);
      }
      files.push_back(signed_by(owner, std::move(meta)));
    }
    ASSERT_TRUE(store->transact([&](ServerDb& db) {
      FileView view(db.table<kMetadata>());
      for (const auto& f : files) view.stage(f);
      for (const auto& user : users) {
        std::vector<base::Uuid> order = ids;
        order.push_back(base::Uuid::new_v4());  // a file the view does not have
        for (int round = 0; round < 3; ++round) {
          std::shuffle(order.begin(), order.end(), rng);
          ListedFor kept(view, user.key());
          for (const auto& id : order) {
            const bool walked = listed_for(view, id, user.key());
            EXPECT_EQ(kept(id), walked) << "seed " << seed << ", file " << id.to_string();
            ++(walked ? listed : unlisted);
          }
        }
      }
      return false;
    }));
  }
  // Both answers were given often enough to mean something.
  EXPECT_GT(listed, 200u);
  EXPECT_GT(unlisted, 200u);
}

}  // namespace
}  // namespace server
