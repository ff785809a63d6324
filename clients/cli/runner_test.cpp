/*
 * Checks that run_command hands back the body's own result, drops work the body left scheduled,
 * and panics when no runtime can be built.
 */
#include "cli/runner.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kestrelle {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, ReturnsTheBodysResultAfterTheRuntimeIsGone) {
  std::atomic<bool> left_behind_ran{false};
  // The left-behind task is due in an hour, so a shutdown that waited for it would stall the test.
  // The spawned 7 shows that the runtime does run tasks.
  auto r = run_command([&](Runtime& rt) -> CommandResult {
    (void)rt.spawn_after(1h, [&] { left_behind_ran = true; });
    EXPECT_EQ(rt.spawn([] { return 7; }).get(), 7);
    return std::unexpected(CliError{"nope", 3});
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (CliError{"nope", 3}));
  EXPECT_FALSE(left_behind_ran);
  EXPECT_TRUE(run_command([](Runtime&) -> CommandResult { return {}; }).has_value());
}

TEST(RunCommandDeathTest, ARuntimeThatCannotStartIsAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RuntimeOptions opts;
  // Refusing to start a thread makes the build fail without having to exhaust the system's
  // threads.
  opts.start_thread = [](std::function<void()>) -> std::expected<std::thread, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  EXPECT_EXIT((void)run_command([](Runtime&) -> CommandResult { return {}; }, opts),
              ::testing::ExitedWithCode(101),
              "^thread 'main' panicked at .*clients/cli/runner.cpp:[0-9]+:[0-9]+:\n"
              "Failed building the Runtime: Resource temporarily unavailable\n$");
}

}  // namespace
}  // namespace kestrelle
