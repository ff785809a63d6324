// Random three-tree cases: a last-synced tree, a script of edits made on this device and one made
// on the server, then the merge. Whatever the scripts, the merge must end within its bound, leave
// a tree that validates, keep every document this device wrote that the server did not delete,
// and change nothing when run again on its own result.
//
// KS_MERGE_CASES raises the number of cases; a failure prints the seed and the case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ks/merge/text_merge.h"
#include "ks/sync/merge.h"
#include "ks/sync/merge_test_support.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/validate.h"

namespace ks::sync {
namespace {

using namespace ks::sync::testing;

constexpr std::uint64_t kSeed = 0x5eed'2026'1215ULL;
// Shards run as separate tests, so a parallel test run spreads the cases over its workers.
constexpr int kShards = 5;
constexpr int kDefaultCases = 400;  // per shard

int case_count() {
  if (const char* v = std::getenv("KS_MERGE_CASES")) return std::max(1, std::atoi(v));
  return kDefaultCases;
}

const char* const kNames[] = {"a", "b", "a.md", "b.md", "notes.md", "photo.png", "data.json"};

// One side's edits, drawn so that the side's own tree stays one its device could hold.
class Script {
 public:
  Script(MergeFixture& f, std::mt19937_64& rng, bool local, tree::testing::FixtureUser& carol,
         std::vector<Uuid> ids, std::map<Uuid, std::string> names, std::string tag)
      : f_(f),
        rng_(rng),
        local_(local),
        carol_(carol),
        ids_(std::move(ids)),
        names_(std::move(names)),
        tag_(std::move(tag)) {}

  std::map<Uuid, std::string> written;  // document -> the content this side wrote last

  // An edit this side's device would refuse (the tree it leaves breaks a rule) is taken back.
  void run(int steps) {
    for (int i = 0; i < steps; ++i) {
      auto rows = f_.fx.local.keys();
      std::vector<m::SignedMeta> local_rows;
      for (const auto& id : rows) local_rows.push_back(*f_.fx.local.get(id));
      const auto remote_rows = f_.remote;
      const auto ids = ids_;
      const auto names = names_;
      const auto written_before = written;
      step(i);
      if (valid()) continue;
      (void)f_.fx.local.clear();
      for (auto& r : local_rows) (void)f_.fx.local.insert(tree::signed_id(r), r);
      f_.remote = remote_rows;
      ids_ = ids;
      names_ = names;
      written = written_before;
    }
  }

 private:
  bool valid() {
    if (local_) {
      auto v = f_.view();
      return tree::validate(v, f_.me.pk).has_value();
    }
    // Each author's own rights were checked by the server; the tree rules hold for all.
    auto v = tree::CachingTree(tree::stage(tree::CoreTree(&f_.fx.base), tree::MetaList(f_.remote)));
    return tree::check_cycles(v) && tree::check_path_conflicts(v) && tree::check_shared_links(v) &&
           tree::check_duplicate_links(v) && tree::check_broken_links(v) && tree::check_owned_links(v) &&
           tree::check_attachments_folders(v);
  }

  const m::Meta* meta(const Uuid& id) const {
    const m::SignedMeta* s = local_ ? f_.fx.meta(id) : f_.remote_meta(id);
    return s ? &tree::meta_of(*s) : nullptr;
  }
  bool owned_by_me(const Uuid& id) const { return m::meta_owner(*meta(id)) == f_.me.pk; }
  tree::testing::FixtureUser* signer(const Uuid& id) { return owned_by_me(id) ? &f_.me : &f_.bob; }
  void apply(const Uuid& id, const testing::Edit& e) {
    if (local_)
      f_.local(id, e);
    else
      f_.remote_edit(id, e, signer(id));
  }
  bool live(const Uuid& id) const {
    Uuid cur = id;
    tree::IdSet passed;
    while (const m::Meta* mm = meta(cur)) {
      if (m::meta_is_deleted(*mm)) return false;
      if (tree::is_root(*mm) || !passed.insert(cur).second) return true;
      cur = m::meta_parent(*mm);
    }
    return true;
  }
  bool under(const Uuid& id, const Uuid& ancestor) const {
    Uuid cur = id;
    tree::IdSet passed;
    while (const m::Meta* mm = meta(cur)) {
      if (cur == ancestor) return true;
      if (tree::is_root(*mm) || !passed.insert(cur).second) return false;
      cur = m::meta_parent(*mm);
    }
    return false;
  }
  // This side may change files under `id`: its own tree, or the share while it grants Write.
  bool writable(const Uuid& id) const {
    if (!local_ && !owned_by_me(id)) return true;  // the share's owner
    auto mode = tree::access_mode(*tree(), f_.me.pk, id);
    return mode && *mode && (**mode == UserAccessMode::Write || **mode == UserAccessMode::Owner);
  }
  std::unique_ptr<tree::MetaList> tree() const {
    std::vector<m::SignedMeta> all;
    for (const auto& id : ids_)
      if (const m::SignedMeta* s = local_ ? f_.fx.meta(id) : f_.remote_meta(id)) all.push_back(*s);
    return std::make_unique<tree::MetaList>(std::move(all));
  }
  bool name_free(const Uuid& parent, const std::string& name, const Uuid* except) const {
    for (const auto& id : ids_) {
      if (except && id == *except) continue;
      const m::Meta* mm = meta(id);
      if (!mm || tree::is_root(*mm) || m::meta_parent(*mm) != parent || !live(id)) continue;
      if (names_.at(id) == name) return false;
    }
    return true;
  }
  template <class P>
  std::optional<Uuid> pick(P&& pred) {
    std::vector<Uuid> c;
    for (const auto& id : ids_)
      if (meta(id) && pred(id)) c.push_back(id);
    if (c.empty()) return std::nullopt;
    return c[rng_() % c.size()];
  }
  std::optional<std::string> free_name(const Uuid& parent, const Uuid* except) {
    for (int i = 0; i < 4; ++i) {
      std::string n = kNames[rng_() % std::size(kNames)];
      if (name_free(parent, n, except)) return n;
    }
    return std::nullopt;
  }
  bool is_folder(const Uuid& id) const { return m::is_folder(m::meta_file_type(*meta(id))); }
  bool is_doc(const Uuid& id) const { return m::is_document(m::meta_file_type(*meta(id))); }
  bool plain(const Uuid& id) const { return !tree::is_root(*meta(id)) && live(id); }

  void step(int i) {
    const int op = static_cast<int>(rng_() % (local_ ? 7 : 8));
    if (op == 0) {  // create
      auto parent = pick([&](const Uuid& id) { return is_folder(id) && live(id) && writable(id); });
      if (!parent) return;
      auto name = free_name(*parent, nullptr);
      if (!name) return;
      const bool folder = rng_() % 3 == 0;
      m::FileType type =
          folder ? m::FileType{m::file_type::Folder{}} : m::FileType{m::file_type::Document{}};
      Uuid id = local_ ? f_.local_add(*parent, *name, type)
                       : f_.remote_add(*parent, *name, type, signer(*parent));
      ids_.push_back(id);
      names_[id] = *name;
      if (!folder) write(id, i);
    } else if (op == 1) {  // rename
      auto id = pick([&](const Uuid& x) { return plain(x) && writable(m::meta_parent(*meta(x))); });
      if (!id) return;
      auto name = free_name(m::meta_parent(*meta(*id)), &*id);
      if (!name) return;
      apply(*id, f_.rename(*id, *name));
      names_[*id] = *name;
    } else if (op == 2) {  // move, inside the account's own tree
      auto id = pick([&](const Uuid& x) {
        return plain(x) && owned_by_me(x) && !m::meta_attachment_of(*meta(x));
      });
      if (!id) return;
      auto to = pick([&](const Uuid& x) {
        return is_folder(x) && live(x) && owned_by_me(x) && !under(x, *id);
      });
      if (!to || *to == m::meta_parent(*meta(*id)) || !name_free(*to, names_.at(*id), &*id)) return;
      apply(*id, f_.move(*id, *to, names_.at(*id)));
    } else if (op == 3) {  // delete
      auto id = pick([&](const Uuid& x) { return plain(x) && writable(m::meta_parent(*meta(x))); });
      if (id) apply(*id, MergeFixture::remove());
    } else if (op == 4) {  // write
      auto id = pick([&](const Uuid& x) { return is_doc(x) && live(x) && writable(x); });
      if (id) write(*id, i);
    } else if (op == 5) {  // share
      auto id = pick([&](const Uuid& x) { return plain(x) && owned_by_me(x) && is_folder(x); });
      if (!id) return;
      auto mode = rng_() % 2 ? UserAccessMode::Read : UserAccessMode::Write;
      apply(*id, f_.grant(*id, f_.me, carol_, mode));
    } else if (op == 6) {  // unshare
      auto id = pick([&](const Uuid& x) {
        return plain(x) && owned_by_me(x) && tree::live_grant(*meta(x), carol_.pk);
      });
      if (id) apply(*id, MergeFixture::withdraw(carol_.pk));
    } else {  // the share's owner withdraws it or makes it read-only
      auto id =
          pick([&](const Uuid& x) { return !owned_by_me(x) && tree::live_grant(*meta(x), f_.me.pk); });
      if (!id) return;
      if (rng_() % 2)
        f_.remote_edit(*id, MergeFixture::withdraw(f_.me.pk), &f_.bob);
      else
        f_.remote_edit(*id, f_.grant(*id, f_.bob, f_.me, UserAccessMode::Read), &f_.bob);
    }
  }
  void write(const Uuid& id, int i) {
    std::string content = tag_ + "-" + std::to_string(i) + "-" + std::to_string(rng_() % 1000);
    apply(id, f_.write(id, content));
    written[id] = content;
  }

  MergeFixture& f_;
  std::mt19937_64& rng_;
  bool local_;
  tree::testing::FixtureUser& carol_;
  std::vector<Uuid> ids_;
  std::map<Uuid, std::string> names_;
  std::string tag_;
};

// What a user sees of every file: type, place, name, deletion, content version, live grants.
std::map<Uuid, std::string> visible(MergeFixture& f) {
  std::map<Uuid, std::string> out;
  auto v = f.view();
  for (const auto& id : v.tree_ids()) {
    const m::Meta& meta = tree::meta_of(*v.maybe_find(id));
    std::string text = base::debug_string(m::meta_file_type(meta)) + " " +
                       m::meta_parent(meta).to_string() + " " + f.name_of(id) + " " +
                       (m::meta_is_deleted(meta) ? "deleted " : "") +
                       base::debug_string(m::meta_doc_hmac(meta));
    std::map<std::string, std::string> grants;
    for (const auto& e : m::meta_user_access_keys(meta))
      if (!e.deleted) grants[base::debug_string(e.encrypted_for)] = base::debug_string(e.mode);
    for (const auto& [who, mode] : grants) text += " " + who.substr(10, 8) + ":" + mode;
    out.emplace(id, std::move(text));
  }
  return out;
}

void run_case(std::uint64_t seed, int index) {
  std::mt19937_64 rng(seed);
  MergeFixture f;
  auto& carol = f.fx.user("carol");
  std::vector<Uuid> ids{f.me.root};
  std::map<Uuid, std::string> names{{f.me.root, "root"}};
  std::map<Uuid, std::string> base_contents;
  std::vector<Uuid> folders{f.me.root};
  const int files = 3 + static_cast<int>(rng() % 8);
  for (int i = 0; i < files; ++i) {
    const Uuid parent = folders[rng() % folders.size()];
    const std::string name = "f" + std::to_string(i) + (rng() % 2 ? ".md" : "");
    const bool folder = rng() % 3 == 0;
    Uuid id = folder ? f.folder(parent, name) : f.doc(parent, name, "base-" + std::to_string(i));
    if (folder) folders.push_back(id);
    if (!folder) base_contents[id] = "base-" + std::to_string(i);
    ids.push_back(id);
    names[id] = name;
  }
  if (rng() % 2) {  // a folder another user shares, placed by a link
    auto team = f.folder(f.bob.root, "team");
    f.fx.share(team, f.bob, f.me, rng() % 3 ? UserAccessMode::Write : UserAccessMode::Read);
    auto inside = f.doc(team, "shared.md", "base-shared");
    base_contents[inside] = "base-shared";
    auto link = f.link(f.me.root, team);
    for (auto id : {team, inside, link}) ids.push_back(id);
    names[team] = "team";
    names[inside] = "shared.md";
    names[link] = "link";
  }

  Script remote(f, rng, false, carol, ids, names, "R");
  remote.run(static_cast<int>(rng() % 6));
  Script local(f, rng, true, carol, ids, names, "L");
  local.run(static_cast<int>(rng() % 6));

  // What must survive: documents written here, live here, not deleted by the server.
  std::vector<std::pair<Uuid, std::string>> kept;
  {
    auto lv = f.view();
    auto rv = tree::CachingTree(tree::stage(tree::CoreTree(&f.fx.base), tree::MetaList(f.remote)));
    for (const auto& [id, content] : local.written) {
      auto here = tree::is_deleted(lv, id);
      if (!here || *here) continue;
      if (rv.maybe_find(id)) {
        auto there = tree::is_deleted(rv, id);
        if (!there || *there) continue;
      }
      kept.emplace_back(id, content);
    }
  }

  const std::string where =
      "KS_MERGE_SEED=" + std::to_string(seed) + " (case " + std::to_string(index) + ")";
  auto r = f.merge();
  ASSERT_TRUE(r) << where << ": " << base::debug_string(r.error());
  {
    auto after = f.view();
    auto ok = tree::validate(after, f.me.pk);
    ASSERT_TRUE(ok) << where << ": " << base::debug_string(ok.error());
  }
  for (const auto& [id, content] : kept) {
    bool found = false;
    auto v = f.view();
    // Where both sides wrote a text document, the local edits live on in the merged text
    // rather than as the local version whole.
    if (remote.written.contains(id) && base_contents.contains(id) && v.maybe_find(id) &&
        f.content_of(id) == merge::text_merge(base_contents[id], content, remote.written[id]))
      found = true;
    for (const auto& any : v.tree_ids()) {
      const m::SignedMeta* s = v.maybe_find(any);
      if (!m::is_document(m::meta_file_type(tree::meta_of(*s)))) continue;
      auto gone = tree::is_deleted(v, any);
      if (!gone || *gone) continue;
      if (f.content_of(any) == content) found = true;
    }
    EXPECT_TRUE(found) << where << ": the local content of " << id.to_string() << " is lost";
  }

  // Run again on its own result, the merge changes nothing a user can see: no file moves,
  // is renamed, deleted, rewritten or shared differently. (A share granted and withdrawn here
  // may stay as a withdrawn key the server never had; that grants nothing.)
  const auto before = visible(f);
  f.remote.clear();
  auto again = f.merge();
  ASSERT_TRUE(again) << where << " (again): " << base::debug_string(again.error());
  EXPECT_EQ(again->attempts, 1u) << where;
  const auto after = visible(f);
  for (const auto& [id, text] : before) {
    auto it = after.find(id);
    if (it == after.end())
      ADD_FAILURE() << where << ": the second merge dropped " << text;
    else
      EXPECT_EQ(it->second, text) << where << ": the second merge changed a file";
  }
  EXPECT_EQ(after.size(), before.size()) << where;
}

class SyncMergeProperty : public ::testing::TestWithParam<int> {};

TEST_P(SyncMergeProperty, RandomThreeTreesMergeValidateKeepLocalEditsAndSettle) {
  const std::uint64_t shard_seed = kSeed + static_cast<std::uint64_t>(GetParam());
  std::mt19937_64 seeds(shard_seed);
  const int n = case_count();
  for (int i = 0; i < n; ++i) {
    std::uint64_t seed = seeds();
    // KS_MERGE_SEED runs the one case a failure printed.
    if (const char* one = std::getenv("KS_MERGE_SEED")) {
      seed = std::strtoull(one, nullptr, 10);
      i = n;
    }
    run_case(seed, i);
    if (HasFatalFailure() || HasNonfatalFailure()) {
      ADD_FAILURE() << "first failing case: KS_MERGE_SEED=" << seed << " (shard seed " << shard_seed
                    << ")";
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, SyncMergeProperty, ::testing::Range(0, kShards));

}  // namespace
}  // namespace ks::sync
