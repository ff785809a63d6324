#include "ks/runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace ks::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, SpawnedTasksRunOnWorkerThreadsAndHandBackTheirResults) {
  auto rt = Runtime::build({.workers = 3});
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->max_workers(), 3u);
  EXPECT_EQ((*rt)->worker_count(), 1u) << "the others start when work waits for them";
  std::vector<std::future<int>> results;
  for (int i = 0; i < 100; ++i) results.push_back((*rt)->spawn([i] { return i * i; }));
  int sum = 0;
  for (auto& r : results) sum += r.get();
  EXPECT_EQ(sum, 328350);
  EXPECT_LE((*rt)->worker_count(), 3u);

  auto here = std::this_thread::get_id();
  EXPECT_NE((*rt)->spawn([] { return std::this_thread::get_id(); }).get(), here);
  EXPECT_NE((*rt)->spawn_blocking([] { return std::this_thread::get_id(); }).get(), here);
}

TEST(Runtime, TimedTasksRunInDueOrder) {
  auto rt = Runtime::build({.workers = 1});
  ASSERT_TRUE(rt.has_value());
  std::mutex mu;
  std::vector<int> order;
  auto log = [&](int i) {
    std::lock_guard lock(mu);
    order.push_back(i);
  };
  // One worker, held busy until all three are queued, so only the due times decide the order.
  // The delays are far apart: on a loaded machine the three calls themselves can be tens of
  // milliseconds apart, which would make a later call's task truly due first.
  std::latch queued(1);
  auto gate = (*rt)->spawn([&] { queued.wait(); });
  auto c = (*rt)->spawn_after(400ms, [&] { log(3); });
  auto a = (*rt)->spawn_after(0ms, [&] { log(1); });
  auto b = (*rt)->spawn_after(200ms, [&] { log(2); });
  queued.count_down();
  c.get();
  a.get();
  b.get();
  EXPECT_THAT(order, ::testing::ElementsAre(1, 2, 3));
}

TEST(Runtime, ShutdownDropsPendingTasksRequestsStopAndJoinsRunningOnes) {
  std::atomic<bool> finished{false};
  std::atomic<bool> saw_stop{false};
  std::future<void> late;
  std::future<void> after_shutdown;
  {
    auto rt = Runtime::build({.workers = 2});
    ASSERT_TRUE(rt.has_value());
    std::latch started(1);
    auto token = (*rt)->stop_token();
    (void)(*rt)->spawn([&, token] {
      started.count_down();
      while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
      saw_stop = true;
      finished = true;
    });
    late = (*rt)->spawn_after(1h, [] {});
    started.wait();
    (*rt)->shutdown();
    EXPECT_TRUE(finished);  // joined before shutdown returned
    after_shutdown = (*rt)->spawn([] {});
  }
  EXPECT_TRUE(saw_stop);
  for (auto* f : {&late, &after_shutdown}) {
    try {
      f->get();
      ADD_FAILURE() << "a dropped task ran";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }
}

// Tasks that wait for each other need as many workers as wait at once: each is started when a
// task is queued while every worker is busy, and never more than the limit.
TEST(Runtime, WorkersStartAsWaitingTasksNeedThem) {
  std::atomic<int> started{0};
  RuntimeOptions opts;
  opts.workers = 3;
  opts.start_thread = [&](std::function<void()> body) -> std::expected<std::thread, std::string> {
    ++started;
    return std::thread(std::move(body));
  };
  auto rt = Runtime::build(opts);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(started, 1);
  (void)(*rt)->spawn_blocking([] {}).get();
  EXPECT_EQ((*rt)->worker_count(), 1u) << "blocking work has threads of its own";

  // Three tasks that each wait until all three run: they finish only on three workers.
  std::latch all_running(3);
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back((*rt)->spawn([&] { all_running.arrive_and_wait(); }));
  }
  for (auto& w : waiting) w.get();
  EXPECT_EQ((*rt)->worker_count(), 3u);
  for (int i = 0; i < 20; ++i) (*rt)->spawn([] {}).get();
  EXPECT_EQ((*rt)->worker_count(), 3u) << "never past the limit";
}

TEST(Runtime, AFailureToStartTheFirstWorkerIsReportedAndALaterOneIsDoneWithout) {
  std::atomic<int> started{0};
  std::atomic<int> allowed{0};
  RuntimeOptions opts;
  opts.workers = 4;
  opts.start_thread = [&](std::function<void()> body) -> std::expected<std::thread, std::string> {
    if (started == allowed) return std::unexpected(std::string("Resource temporarily unavailable"));
    ++started;
    return std::thread(std::move(body));
  };
  auto none = Runtime::build(opts);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "Resource temporarily unavailable");

  allowed = 1;
  auto rt = Runtime::build(opts);
  ASSERT_TRUE(rt.has_value());
  std::vector<std::future<int>> results;
  for (int i = 0; i < 10; ++i) results.push_back((*rt)->spawn([i] { return i; }));
  int sum = 0;
  for (auto& r : results) sum += r.get();
  EXPECT_EQ(sum, 45) << "the one worker runs them all";
  EXPECT_EQ((*rt)->worker_count(), 1u);
}

}  // namespace
}  // namespace ks::runtime
