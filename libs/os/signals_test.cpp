#include "os/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <thread>

namespace os {
namespace {

// On a thread of its own, with the signals aimed at that thread: the rest of the test process
// keeps its signal handling.
TEST(StopSignals, SigtermSigintAndSighupAreReadNotFatal) {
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
    pthread_kill(pthread_self(), SIGHUP);
    if ((*stop)->wait(std::chrono::seconds(30)) != SIGHUP) {
      failed_step = 5;
      return;
    }
    failed_step = 0;
  }).join();
  EXPECT_EQ(failed_step, 0);
}

// The handler form, with other threads already running: a signal sent to the whole process,
// whichever thread takes it, is read rather than fatal, and the default action returns after.
TEST(StopSignals, HandlersTakeSignalsFromAnyThread) {
  std::atomic<bool> done = false;
  std::thread busy([&] {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  {
    auto stop = StopSignals::install_handlers();
    ASSERT_TRUE(stop) << stop.error();
    EXPECT_FALSE(StopSignals::install_handlers()) << "one at a time";
    EXPECT_FALSE((*stop)->wait(std::chrono::milliseconds(0)));
    ::kill(::getpid(), SIGTERM);
    EXPECT_EQ((*stop)->wait(std::chrono::seconds(30)), SIGTERM);
    ::kill(::getpid(), SIGINT);
    EXPECT_EQ((*stop)->wait(std::chrono::seconds(30)), SIGINT);
    // A closed terminal stops the command as Ctrl-C does, instead of killing it.
    ::kill(::getpid(), SIGHUP);
    EXPECT_EQ((*stop)->wait(std::chrono::seconds(30)), SIGHUP);
  }
  for (int signo : {SIGTERM, SIGHUP}) {
    struct sigaction now {};
    ::sigaction(signo, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << signo;
  }
  done = true;
  busy.join();
}

}  // namespace
}  // namespace os
