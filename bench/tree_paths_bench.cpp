// Path creation and listing against the size of the tree, each figure against a smaller peer
// measured in the same run, so that the ratios say how the cost grows (1.0: linear).
//   create at depth: one create_at_path walk of a path D levels deep in an empty tree, every
//                    level a new folder, signed and validated as the services do, per level;
//                    D = 4000 against D = 500.
//   list deep:       a recursive listing (descendants, file records and paths, from one view of
//                    the tree) of that chain, per kilobyte of the paths it gives (a path D deep
//                    is D names long, so the listing's own output grows as D squared); 4000
//                    against 500.
//   list wide:       the same listing of a tree of N files in folders of 100, per file;
//                    10,000 against 1,000.
// The trees live in memory tables (the database is not measured here).
//
//   tree_paths_bench [runs]     runs: repetitions of each figure, the median is kept (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ks/tree/edits.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_test_fixture.h"
#include "ks/tree/validate.h"

namespace {

namespace tree = ks::tree;
using Clock = std::chrono::steady_clock;
using Usernames = tallydb::LookupTable<ks::model::PublicKey, std::string>;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The bytes of the paths of the last listing.
std::size_t last_path_bytes = 0;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The listing of `list -r`: what is below, each file's record and its path, from one view.
template <class View, class Keys>
std::size_t listing(View& v, const base::Uuid& top, Keys& keys, const Usernames& names) {
  auto below = tree::visible_descendants(v, top);
  if (!below) std::abort();
  auto files = tree::to_files(v, keys, *below, names, true);
  if (!files) std::abort();
  std::size_t bytes = 0;
  for (const auto& f : *files) {
    auto p = tree::path_of(v, f.id, keys);
    if (!p) std::abort();
    bytes += p->size();
  }
  last_path_bytes = bytes;
  return files->size();
}

struct Deep {
  double create_ms;
  double list_ms;
  double path_kb;
};

Deep deep_figures(int depth) {
  tree::testing::TreeFixture fx;
  auto& alice = fx.user("alice");
  std::string path;
  for (int i = 0; i < depth; ++i) path += "d" + std::to_string(i) + "/";
  Usernames names;
  Deep out{};
  {
    auto v = fx.local_view();
    const auto t = Clock::now();
    auto made =
        tree::stage_create_at_path(v, path, alice.root, alice.keys(), tree::ValidateAndCommit{});
    out.create_ms = ms_since(t);
    if (!made) std::abort();
  }
  auto v = fx.local_view();
  const auto t = Clock::now();
  if (listing(v, alice.root, alice.keys(), names) != static_cast<std::size_t>(depth)) std::abort();
  out.list_ms = ms_since(t);
  out.path_kb = static_cast<double>(last_path_bytes) / 1024;
  return out;
}

double wide_list_ms(int files) {
  tree::testing::TreeFixture fx;
  auto& alice = fx.user("alice");
  std::vector<base::Uuid> folders;
  for (int i = 0; i < files; ++i) {
    if (i % 100 == 0) {
      folders.push_back(fx.add(alice.root, "folder " + std::to_string(i / 100),
                               ks::model::file_type::Folder{}));
      continue;
    }
    fx.add(folders.back(), "note " + std::to_string(i) + ".md", ks::model::file_type::Document{});
  }
  Usernames names;
  auto v = fx.local_view();
  const auto t = Clock::now();
  if (listing(v, alice.root, alice.keys(), names) != static_cast<std::size_t>(files)) std::abort();
  return ms_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int small_depth = 500, large_depth = 4000;
  std::vector<double> cs, cl, ls, ll;
  for (int r = 0; r < runs; ++r) {
    auto a = deep_figures(small_depth);
    auto b = deep_figures(large_depth);
    cs.push_back(a.create_ms / small_depth);
    cl.push_back(b.create_ms / large_depth);
    ls.push_back(a.list_ms / a.path_kb);
    ll.push_back(b.list_ms / b.path_kb);
  }
  const int small_files = 1000, large_files = 10000;
  std::vector<double> ws, wl;
  for (int r = 0; r < runs; ++r) {
    ws.push_back(wide_list_ms(small_files) / small_files);
    wl.push_back(wide_list_ms(large_files) / large_files);
  }
  auto line = [](const char* what, double small, double large, const char* peer) {
    std::printf("%-18s %9.1f us per item, against %9.1f us at %-6s ratio %.2f\n", what,
                large * 1000, small * 1000, peer, large / small);
  };
  std::printf("median of %d runs; ratio = cost per item at the large size / at the small size\n",
              runs);
  line("create at 4000", median(cs), median(cl), "500:");
  line("list deep 4000/KB", median(ls), median(ll), "500:");
  line("list wide 10k", median(ws), median(wl), "1k:");
  return 0;
}
