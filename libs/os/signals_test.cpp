#include "os/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <thread>

namespace os {
namespace {

// On a thread of its own, with the signals aimed at that thread: the rest of the test process
// keeps its signal handling.
TEST(StopSignals, SigtermAndSigintAreReadNotFatal) {
  int failed_step = -1;
  std::thread([&] {
    auto stop = StopSignals::install();
    if (!stop) {
      failed_step = 1;
      return;
    }
    if ((*stop)->wait(std::chrono::milliseconds(0))) {
      failed_step = 2;  // nothing yet
      return;
    }
    pthread_kill(pthread_self(), SIGTERM);
    if ((*stop)->wait(std::chrono::seconds(30)) != SIGTERM) {
      failed_step = 3;
      return;
    }
    pthread_kill(pthread_self(), SIGINT);
    if ((*stop)->wait(std::chrono::seconds(30)) != SIGINT) {
      failed_step = 4;
      return;
    }
    failed_step = 0;
  }).join();
  EXPECT_EQ(failed_step, 0);
}

}  // namespace
}  // namespace os
