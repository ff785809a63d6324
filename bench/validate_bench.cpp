// One write's validation against the size of the tree: a document's new content (its HMAC) and
// a new document, each validated and written into the local changes as the services do.
//   whole:  the whole validation of the tree with the change staged over it.
//   known:  the commit step over a tree it validated before, which looks at the change and what
//           it touches (plus one pass that recognises the tree).
// Both in the same run over the same trees of 1,000 and 10,000 files (folders of 100 documents).
// Prints the time per change of each, the ratio known / whole (below 1 is faster), and how the
// time per change grows from 1,000 to 10,000 files (10 would be linear).
//
//   validate_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ks/tree/tree_test_fixture.h"
#include "ks/tree/validate.h"

namespace {

using Clock = std::chrono::steady_clock;
using ks::tree::testing::FixtureUser;
using ks::tree::testing::TreeFixture;
namespace model = ks::model;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Figures {
  double whole = 0, known = 0;
};

Figures measure(std::size_t files) {
  using namespace ks::tree;
  TreeFixture fx;
  FixtureUser& alice = fx.user("alice");
  std::vector<base::Uuid> docs, folders;
  for (std::size_t i = 0; i < files; i += 100) {
    folders.push_back(
        fx.add(alice.root, "folder " + std::to_string(i), model::file_type::Folder{}));
    for (std::size_t j = 1; j < 100 && i + j < files; ++j)
      docs.push_back(fx.add(folders.back(), "note " + std::to_string(j) + ".md",
                            model::file_type::Document{}));
  }
  auto write = [&](std::size_t n) {
    model::Meta m = meta_of(*fx.meta(docs[n % docs.size()]));
    meta_doc_hmac(m) = model::Hmac{static_cast<std::uint8_t>(n)};
    return *model::sign_file_metadata_with_account(std::move(m), alice.account);
  };
  auto create = [&](std::size_t n) {
    const base::Uuid parent = folders[n % folders.size()];
    const base::Uuid id = base::Uuid::new_v4();
    const auto key = model::new_aes_key();
    fx.keys[id] = key;
    auto m = model::new_file_meta(id, key, alice.pk, parent, fx.keys.at(parent),
                                  "new " + std::to_string(n) + ".md", model::file_type::Document{},
                                  std::nullopt);
    return *model::sign_file_metadata_with_account(std::move(*m), alice.account);
  };
  constexpr int kRounds = 20;
  Figures f;
  {
    auto local = fx.local_view();
    double total = 0;
    for (int r = 0; r < kRounds; ++r) {
      auto change = r % 2 ? write(r) : create(r);
      ks::tree::CachingTree<ks::tree::LayeredTree<decltype(local)&, ks::tree::MetaList>> view(
          ks::tree::LayeredTree<decltype(local)&, ks::tree::MetaList>(
              local, ks::tree::MetaList({change})));
      const auto a = Clock::now();
      if (!ks::tree::validate(view, alice.pk)) std::fprintf(stderr, "validate_bench: refused\n");
      total += ms(Clock::now() - a);
    }
    f.whole = total / kRounds;
  }
  {
    auto local = fx.local_view();
    (void)ks::tree::validate_and_commit(local, write(1000), alice.pk);  // now the tree is known
    const auto before = ks::tree::validation_counts();
    double total = 0;
    for (int r = 0; r < kRounds; ++r) {
      auto change = r % 2 ? write(r) : create(r);
      const auto a = Clock::now();
      if (!ks::tree::validate_and_commit(local, std::move(change), alice.pk))
        std::fprintf(stderr, "validate_bench: refused\n");
      total += ms(Clock::now() - a);
    }
    f.known = total / kRounds;
    if (ks::tree::validation_counts().near - before.near != kRounds)
      std::fprintf(stderr, "validate_bench: not every change was decided near itself\n");
  }
  return f;
}

}  // namespace

int main() {
  std::printf("%-8s %12s %12s %8s\n", "files", "whole ms", "known ms", "ratio");
  Figures small, large;
  for (std::size_t files : {std::size_t{1000}, std::size_t{10000}}) {
    const Figures f = measure(files);
    (files == 1000 ? small : large) = f;
    std::printf("%-8zu %12.3f %12.3f %8.3f\n", files, f.whole, f.known, f.known / f.whole);
  }
  std::printf("\ngrowth from 1,000 to 10,000 files: whole %.1fx, known %.1fx\n",
              large.whole / small.whole, large.known / small.known);
  return 0;
}
