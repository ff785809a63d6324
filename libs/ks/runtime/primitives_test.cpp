/*
 * Exercises the lock, the broadcast channel, the set-once cell and the parallel map with real
 * threads. Where the order of threads decides the outcome, a test polls a count those threads move
 * or holds them on a latch; the one sleep only gives a wait some length to measure. Threads write
 * into locals of their test by reference, so they are joined before those locals are read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "ks/runtime/broadcast.h"
#include "ks/runtime/once_cell.h"
#include "ks/runtime/parallel_map.h"
#include "ks/runtime/rw_lock.h"

namespace ks::runtime {
namespace {

// Spins until `cond` holds; the conditions below are reached by other threads without timing.
template <class F>
void until(F cond) {
  while (!cond()) std::this_thread::yield();
}

TEST(RwLock, ReadersShareAndWriterExcludes) {
  RwLock<int> lock(0);
  auto r1 = lock.read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r2.has_value()) << "a second reader shares the lock";
  EXPECT_FALSE(lock.try_write().has_value()) << "a writer must wait for readers";
  EXPECT_EQ(r1.waited(), WaitClock::duration::zero());
}

TEST(RwLock, WaitingWriterIsNotOvertakenByLaterReaders) {
  RwLock<std::vector<std::string>> lock;
  std::optional<ReadGuard<std::vector<std::string>>> first(lock.read());

  std::thread writer([&] {
    auto w = lock.write();
    w->push_back("writer");
  });
  // The writer has to be queued before the readers start; otherwise one of them could share the
  // lock with `first` and find the list still empty.
  until([&] { return lock.waiting() == 1; });

  // Readers keep arriving while the writer waits; none may go before it.
  std::vector<std::thread> readers;
  std::mutex seen_mu;
  std::vector<std::size_t> seen;  // what each late reader found already written
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      auto r = lock.read();
      std::lock_guard g(seen_mu);
      seen.push_back(r->size());
    });
  }
  // Four waiting: the writer and all three readers. `first` still holds the lock, so nobody has
  // gone ahead yet.
  until([&] { return lock.waiting() == 4; });
  EXPECT_FALSE(lock.try_read().has_value()) << "queued callers go first";

  first.reset();
  writer.join();
  for (auto& t : readers) t.join();
  ASSERT_EQ(seen.size(), 3u);
  for (auto n : seen) EXPECT_EQ(n, 1u) << "a late reader got in before the waiting writer";
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(RwLock, ReportsTheWait) {
  RwLock<int> lock(0);
  std::optional<WriteGuard<int>> held(lock.write());
  WaitClock::duration waited{};
  std::thread t([&] {
    auto w = lock.write();
    waited = w.waited();
    *w = 2;
  });
  until([&] { return lock.waiting() == 1; });
  // The measured span starts after the writer is seen waiting and ends before the holder lets go,
  // so it lies inside the real wait and the comparison holds however slow the machine is.
  const auto before = WaitClock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto held_for = WaitClock::now() - before;
  held.reset();
  t.join();
  EXPECT_GE(waited, held_for) << "the wait covers at least the time the holder kept the lock";
  EXPECT_EQ(*lock.read(), 2);
}

TEST(RwLock, ReaderLimit) {
  // With a limit of two the third reader is refused, one release makes room for another, and a
  // writer gets in only after both places are given back.
  FairRwLock lock(2);
  lock.lock_shared();
  lock.lock_shared();
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock_shared();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
  lock.unlock_shared();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(Broadcast, LagReportAtCapacityPlusOne) {
  constexpr std::size_t kCap = 16384;
  auto [tx, rx] = channel<std::uint64_t>(kCap);
  // Sends 0 to 16384, one value more than fits: value 0 is pushed out, so the first read reports a
  // lag of 1 and the next one yields 1.
  for (std::uint64_t i = 0; i < kCap + 1; ++i) ASSERT_TRUE(tx.send(i) == 1u);

  auto lag = rx.recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error(), RecvError::lagged(1));
  EXPECT_EQ(base::debug_string(lag.error()), "Lagged(1)");
  // Then the oldest value still kept: the second of those not read.
  for (std::uint64_t i = 1; i < kCap + 1; ++i) {
    auto v = rx.recv();
    ASSERT_TRUE(v.has_value()) << i;
    ASSERT_EQ(*v, i);
  }
  EXPECT_TRUE(rx.try_recv().error().is_empty());
}

TEST(Broadcast, NoLagAtCapacity) {
  auto [tx, rx] = channel<int>(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.send(i) == 1u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rx.recv().value(), i);
  // The receiver has read everything so far, so only these seven count: of 4 to 10 the last four
  // are kept, 4, 5 and 6 are lost, and reading resumes at 7.
  for (int i = 4; i < 4 + 7; ++i) ASSERT_TRUE(tx.send(i) == 1u);
  EXPECT_EQ(rx.recv().error(), RecvError::lagged(3));
  EXPECT_EQ(rx.recv().value(), 7);
}

TEST(Broadcast, SubscribersSeeOnlyLaterValuesInOneOrder) {
  auto [tx, first] = channel<int>(8);
  { auto drop = std::move(first); }
  EXPECT_EQ(tx.send(1), 0u) << "nobody listens: dropped, and no failure";

  auto a = tx.subscribe();
  ASSERT_EQ(tx.send(2), 1u);
  // Subscribed between the two sends, so `b` starts at 3 while `a` gets both.
  auto b = tx.subscribe();
  ASSERT_EQ(tx.send(3), 2u);

  EXPECT_EQ(a.recv().value(), 2);
  EXPECT_EQ(a.recv().value(), 3);
  EXPECT_EQ(b.recv().value(), 3);
  EXPECT_TRUE(b.try_recv().error().is_empty());
}

TEST(Broadcast, ClosedAfterLastSenderOnceDrained) {
  auto [tx, rx] = channel<int>(8);
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(5) == 1u);
  { auto gone = std::move(tx); }
  EXPECT_TRUE(tx2.send(6) == 1u) << "a copy keeps the channel open";
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.recv().value(), 5);
  EXPECT_EQ(rx.recv().value(), 6);
  // Closing shows only after the two buffered values have been read, though both senders are gone
  // before the first read.
  EXPECT_TRUE(rx.recv().error().is_closed());
}

TEST(Broadcast, ConcurrentSendersGiveEveryReceiverTheSameOrder) {
  // Room for 4096 values, more than the 2000 sent: a lag would come back as an error and end the
  // reading loops below early.
  auto [tx, a] = channel<int>(1 << 12);
  auto b = tx.subscribe();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns a copy of the sender. Those copies end with their threads and the original
    // is moved away after the joins, which closes the channel and lets the reading loops finish.
    senders.emplace_back([tx = tx, t] {
      for (int i = 0; i < 500; ++i) (void)tx.send(t * 1000 + i);
    });
  }
  for (auto& s : senders) s.join();
  { auto gone = std::move(tx); }
  std::vector<int> ga, gb;
  while (auto v = a.recv()) ga.push_back(*v);
  while (auto v = b.recv()) gb.push_back(*v);
  EXPECT_EQ(ga.size(), 2000u);
  EXPECT_EQ(ga, gb);
}

TEST(Broadcast, BlockedReceiverWakesOnSend) {
  auto [tx, rx] = channel<int>(2);
  std::thread t([&] { EXPECT_EQ(rx.recv().value(), 9); });
  (void)tx.send(9);
  t.join();
}

TEST(OnceCell, FirstSetWinsUnderRace) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> wins{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      if (cell.set(std::to_string(i))) ++wins;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  const std::string first = *cell.get();
  EXPECT_FALSE(cell.set("late"));
  EXPECT_EQ(*cell.get(), first);
  int calls = 0;
  // On a filled cell the function is not run and the stored value comes back, so the counter stays
  // at 0.
  EXPECT_EQ(cell.get_or_init([&] {
    ++calls;
    return std::string("x");
  }),
            first);
  EXPECT_EQ(calls, 0);
}

TEST(ParallelMap, KeepsOrderAndBound) {
  Pool pool(4);
  std::vector<int> in;
  for (int i = 0; i < 200; ++i) in.push_back(i);
  std::atomic<int> active{0}, most{0};
  auto out = parallel_map(
      in, 3,
      [&](int v) {
        int now = ++active;
        int m = most.load();
        // Raises `most` to `now` unless another thread has already recorded more; a failed
        // exchange reloads `m`, so the test is repeated against the current value.
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        --active;
        return v * 2;
      },
      pool);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], in[i] * 2);
  EXPECT_LE(most.load(), 3);
}

// Results of every type come back whole when many calls end at once, bool included (whose
// vector keeps its elements as bits of shared words).
TEST(ParallelMap, EveryResultOfManyCallsAtOnceIsKept) {
  Pool pool(8);
  std::vector<int> in(50'000);
  std::iota(in.begin(), in.end(), 0);
  for (int round = 0; round < 4; ++round) {
    // A bool result goes through the list of optional slots, not straight into the vector; the
    // call below takes the same route for std::expected<bool, ...>.
    const auto flags = parallel_map(in, 8, [](int v) { return v % 3 != 1; }, pool);
    ASSERT_EQ(flags.size(), in.size());
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < in.size(); ++i) wrong += flags[i] != (in[i] % 3 != 1);
    EXPECT_EQ(wrong, 0u) << "round " << round;

    const auto tried = try_parallel_map(
        in, 8, [](int v) -> std::expected<bool, std::string> { return v % 3 != 1; }, pool);
    ASSERT_TRUE(tried);
    wrong = 0;
    for (std::size_t i = 0; i < in.size(); ++i) wrong += (*tried)[i] != (in[i] % 3 != 1);
    EXPECT_EQ(wrong, 0u) << "round " << round;
  }
}

TEST(ParallelMap, ReachesItsBound) {
  // Each of the first three calls waits for the other two: the map finishes only if three calls
  // really run at once.
  Pool pool(4);
  std::vector<int> in(9, 1);
  std::latch together(3);
  std::atomic<int> started{0};
  auto out = parallel_map(
      in, 3,
      [&](int v) {
        // Only the first three calls touch the latch, as it can be counted down just three times;
        // the other six pass by. The three come from the caller and two pool jobs: min(3, 9, 4 +
        // 1) - 1 = 2.
        if (started++ < 3) together.arrive_and_wait();
        return v;
      },
      pool);
  EXPECT_EQ(out.size(), 9u);
}

TEST(ParallelMap, NestedMapsFinish) {
  Pool pool(2);
  std::vector<int> in{1, 2, 3, 4};
  auto out = parallel_map(
      in, 4,
      [&](int v) {
        // Both pool threads may be busy with outer calls here, so the inner map cannot count on a
        // helper; its caller then works through the whole list alone. For v = 2 the sum is 2 + 4 +
        // 6 + 8 = 20.
        auto inner = parallel_map(
            in, 4, [&](int w) { return v * w; }, pool);
        int sum = 0;
        for (int x : inner) sum += x;
        return sum;
      },
      pool);
  EXPECT_EQ(out, (std::vector<int>{10, 20, 30, 40}));
}

TEST(ParallelMap, TryStopsAtFirstFailure) {
  Pool pool(2);
  std::vector<int> in{0, 1, 2, 3, 4, 5};
  // A plain int is enough: a limit of 1 leaves no helpers, so every call runs on this thread in
  // input order. Inputs 0, 1 and 2 are tried and the failure at 2 ends it, giving 3 calls.
  int calls = 0;
  auto r = try_parallel_map(
      in, 1,
      [&](int v) -> std::expected<int, std::string> {
        ++calls;
        if (v == 2) return std::unexpected("two");
        return v;
      },
      pool);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "two");
  EXPECT_EQ(calls, 3) << "nothing starts after a failure";

  // A limit of 0 stands for one call per CPU, and without a pool argument the shared pool is used.
  auto ok = try_parallel_map(in, 0, [](int v) -> std::expected<int, std::string> { return v; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, in);
}

}  // namespace
}  // namespace ks::runtime
