#include "cli/panic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "cli/output.h"

namespace kestrelle {
namespace {

class PanicDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PanicDeathTest, PanicRunsTheHookOnceAndExitsWith101) {
  EXPECT_EXIT(
      {
        set_panic_hook([](std::string_view msg) {
          print_stderr("hook saw: " + std::string(msg) + "\n");
          panic("again from the hook");
        });
        panic("failed printing to stdout: Input/output error");
      },
      ::testing::ExitedWithCode(101),
      "^kestrelle panicked: failed printing to stdout: Input/output error\n"
      "hook saw: failed printing to stdout: Input/output error\n"
      "kestrelle panicked: again from the hook\n$");
}

TEST_F(PanicDeathTest, AbortAndEscapedExceptionsTakeThePanicPath) {
  EXPECT_EXIT(
      {
        install_panic_handlers();
        std::abort();
      },
      ::testing::ExitedWithCode(101), "^kestrelle panicked: aborted\n$");
  EXPECT_EXIT(
      {
        install_panic_handlers();
        // An exception that leaves a thread's function ends in std::terminate.
        std::thread([] { throw std::runtime_error("broken invariant"); }).join();
      },
      ::testing::ExitedWithCode(101),
      "^kestrelle panicked: uncaught exception: broken invariant\n$");
}

}  // namespace
}  // namespace kestrelle
