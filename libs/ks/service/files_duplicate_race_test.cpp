// Duplicates of one document made at the same moment each get a name of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/files_test_support.h"

namespace ks::service {
namespace {

using testing::ServiceCore;
namespace ft = model::file_type;

TEST(DuplicateFileRace, TenAtOnceAllSucceedWithDistinctNames) {
  ServiceCore c;
  auto x = create_file(c.ks(), "x.md", c.root(), ft::Document{});
  ASSERT_TRUE(x);
  ASSERT_TRUE(write_document(c.ks(), x->id, base::Bytes{'h', 'i'}));

  constexpr int kCopies = 10;
  // Each slot exists before the threads start and each thread assigns only its own index, so the
  // vector needs no lock. A slot left unassigned still holds the failure and stops the test.
  std::vector<Result<tree::File>> results(kCopies, fail(KsErrKind::unexpected("not run")));
  {
    // Leaving the inner block destroys the jthreads, which joins them, so the results are read
    // after the last duplicate has returned.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCopies; ++i)
      threads.emplace_back([&, i] { results[i] = duplicate_file(c.ks(), x->id); });
  }
  std::set<std::string> names;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << base::debug_string(r.error());
    names.insert(r->name);
    EXPECT_EQ(*read_document(c.ks(), r->id, false), (base::Bytes{'h', 'i'}));
  }
  // The first copy carries no number and the second is 2, so ten copies end at "x copy 10.md".
  std::set<std::string> expected{"x copy.md"};
  for (int n = 2; n <= kCopies; ++n) expected.insert("x copy " + std::to_string(n) + ".md");
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace ks::service
