/*
 * Opens cores in temporary directories and checks what start-up adds to them. One test compares
 * start-up with its default needs, start-up without the status and the bare core, by the receivers
 * on the event channel, the presence of an HTTP client and the status record. The other hands the
 * core two start steps and checks that a failure in the first ends start-up.
 */
#include "ks/start/start.h"

#include <gtest/gtest.h>

#include "base/debug.h"
#include "ks/core/test_support.h"
#include "ks/model/status.h"

namespace ks::start {
namespace {

core::Config config_for(const std::string& dir) {
  core::Config c;
  c.writeable_path = dir;
  c.logs = false;  // no log file of the test process
  return c;
}

// The first status and its subscriber come only with the start-up that asks for them; the core
// alone starts nothing and has no transport it was not given.
TEST(StartTest, StatusAndNetworkOnlyWhenHandedIn) {
  ks::test::TempDir tmp;
  auto rt = runtime::Runtime::build();
  ASSERT_TRUE(rt);
  struct Case {
    const char* name;
    // Kept as a function so that a core opens only when the loop reaches its case; the cases share
    // one directory and one runtime.
    std::function<Result<core::Ks>()> open;
    std::size_t receivers;
    bool http;
  };
  const Case cases[] = {
      {"with status", [&] { return init(config_for(tmp.str()), **rt); }, 1, true},
      {"without status", [&] { return init(config_for(tmp.str()), **rt, {.status = false}); }, 0,
       true},
      {"core alone", [&] { return core::Ks::init(config_for(tmp.str()), **rt, {}); }, 0, false},
  };
  for (const auto& c : cases) {
    auto ks = c.open();
    ASSERT_TRUE(ks) << c.name;
    EXPECT_EQ(ks->events.receiver_count(), c.receivers) << c.name;
    EXPECT_EQ(ks->client.http != nullptr, c.http) << c.name;
    // With no account in the directory compute_status only subscribes, so the record keeps its
    // initial values even where a subscriber runs.
    EXPECT_EQ(base::debug_string(*ks->status->read()), base::debug_string(model::initial_status()))
        << c.name;
  }
}

TEST(StartTest, AFailingStartStepFailsStartUpInOrder) {
  ks::test::TempDir tmp;
  auto rt = runtime::Runtime::build();
  ASSERT_TRUE(rt);
  std::vector<int> ran;
  core::StartParts parts;
  parts.on_start.push_back([&](const core::Ks&, runtime::Runtime&) -> Result<void> {
    ran.push_back(1);
    return fail(KsErrKind::unexpected("first step failed"));
  });
  parts.on_start.push_back([&](const core::Ks&, runtime::Runtime&) -> Result<void> {
    ran.push_back(2);
    return {};
  });
  auto ks = core::Ks::init(config_for(tmp.str()), **rt, std::move(parts));
  ASSERT_FALSE(ks);
  EXPECT_NE(ks.error().user_text().find("first step failed"), std::string::npos);
  // Just the first step left its number: the failure kept the second from running.
  EXPECT_EQ(ran, std::vector<int>{1});
}

}  // namespace
}  // namespace ks::start
