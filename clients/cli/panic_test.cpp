/*
 * Death tests that run each crash in a child process and compare its exit status and standard
 * error with a pattern. They cover a panic with and without a hook set, abort(), and an exception
 * that escapes a thread.
 */
#include "cli/panic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli/output.h"

namespace kestrelle {
namespace {

class PanicDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for the child instead of only forking it, so
  // threads alive in the parent cannot leave the child with half-copied state.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(PanicDeathTest, PanicGoesThroughTheCoresHookAndExitsWith101) {
  EXPECT_EXIT(
      {
        ks::runtime::set_panic_hook([](const ks::runtime::PanicInfo& info) {
          print_stderr("hook saw: " + ks::runtime::panic_headline(info) + "\n");
          // A panic inside the hook must not enter the hook again: the pattern expects "hook saw"
          // once, then the nested panic's own line, and still status 101.
          panic("again from the hook");
        });
        panic("failed printing to stdout: Input/output error");
      },
      ::testing::ExitedWithCode(101),
      "^hook saw: .*clients/cli/panic_test.cpp:[0-9]+:[0-9]+: failed printing to stdout: "
      "Input/output error\n"
      "thread 'main' panicked while processing a panic: panicked at .*panic_test.cpp:[0-9]+:[0-9]+:"
      "\nagain from the hook\n$");
  EXPECT_EXIT(panic("Failed building the Runtime: no threads"), ::testing::ExitedWithCode(101),
              "^thread 'main' panicked at .*panic_test.cpp:[0-9]+:[0-9]+:\n"
              "Failed building the Runtime: no threads\n$");
}

TEST_F(PanicDeathTest, AbortAndEscapedExceptionsTakeThePanicPath) {
  EXPECT_EXIT(
      {
        install_panic_handlers();
        std::abort();
      },
      ::testing::ExitedWithCode(101), "^thread '<unknown>' panicked at <unknown>:\naborted\n$");
  EXPECT_EXIT(
      {
        install_panic_handlers();
        // An exception that leaves a thread's function ends in std::terminate.
        std::thread([] { throw std::runtime_error("broken invariant"); }).join();
      },
      ::testing::ExitedWithCode(101),
      "panicked at <unknown>:\nuncaught exception: broken invariant\n$");
}

}  // namespace
}  // namespace kestrelle
