#include "cli/stream_writes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <vector>

namespace kestrelle {
namespace {

using namespace std::chrono_literals;
using Time = StreamClock::time_point;

// Standard input as a timeline of arrivals on a clock of its own: `bytes` arrive at `at` (0 for
// the end of input). A store takes `write_cost` per byte stored.
struct FakeStream {
  struct Arrival {
    StreamClock::duration at;
    std::size_t bytes;
  };
  std::deque<Arrival> arrivals;
  StreamClock::duration write_cost_per_byte{0};
  Time clock{};
  std::size_t read_total = 0;
  struct Store {
    Time at;
    std::size_t bytes;
  };
  std::vector<Store> stores;

  CommandResult run() {
    const Time start = clock;
    StreamIo io{.now = [&] { return clock; },
                .input_by =
                    [&](Time until) {
                      if (!arrivals.empty() && start + arrivals.front().at <= until) {
                        clock = std::max(clock, start + arrivals.front().at);
                        return true;
                      }
                      clock = std::max(clock, until);
                      return false;
                    },
                .read = [&]() -> std::expected<std::size_t, CliError> {
                  if (arrivals.empty()) return 0;
                  clock = std::max(clock, start + arrivals.front().at);
                  const std::size_t n = arrivals.front().bytes;
                  arrivals.pop_front();
                  read_total += n;
                  return n;
                },
                .write = [&]() -> CommandResult {
                  stores.push_back({clock, read_total});
                  clock += write_cost_per_byte * static_cast<long>(read_total);
                  return {};
                }};
    return run_stream_writes(io);
  }
};

TEST(StreamWrites, InputThatComesAtOnceIsStoredOnce) {
  FakeStream s;
  for (int i = 0; i < 50000; ++i) s.arrivals.push_back({0ms, 512});
  s.arrivals.push_back({0ms, 0});
  ASSERT_TRUE(s.run());
  ASSERT_EQ(s.stores.size(), 1u);
  EXPECT_EQ(s.stores[0].bytes, 50000u * 512);
}

TEST(StreamWrites, NothingReadNothingStored) {
  FakeStream s;
  s.arrivals.push_back({5s, 0});
  ASSERT_TRUE(s.run());
  EXPECT_TRUE(s.stores.empty());
}

// A line typed now and then shows up in the document once the typing pauses.
TEST(StreamWrites, EachPauseStoresWhatArrivedBeforeIt) {
  FakeStream s;
  s.arrivals = {{0ms, 10}, {20ms, 3}, {1s, 10}, {2s, 10}, {5s, 0}};
  ASSERT_TRUE(s.run());
  ASSERT_EQ(s.stores.size(), 3u);
  const std::size_t held[] = {13, 23, 33};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s.stores[i].bytes, held[i]) << i;
  EXPECT_EQ(s.stores[0].at - Time{}, 20ms + kStreamPause);
  EXPECT_EQ(s.stores[2].at - Time{}, 2s + kStreamPause);
}

// Input that never pauses is stored every few seconds, and once more at its end.
TEST(StreamWrites, InputThatKeepsComingIsStoredEveryInterval) {
  FakeStream s;
  for (auto t = 0ms; t < 10s; t += 1ms) s.arrivals.push_back({t, 512});
  s.arrivals.push_back({10s, 0});
  ASSERT_TRUE(s.run());
  ASSERT_EQ(s.stores.size(), 4u);  // at 3, 6 and 9 seconds, and at the end
  for (std::size_t i = 0; i + 1 < s.stores.size(); ++i)
    EXPECT_GE(s.stores[i + 1].at - s.stores[i].at, i + 2 < s.stores.size() ? kStreamInterval : 0s);
  EXPECT_EQ(s.stores.back().bytes, 10000u * 512);
}

// However slow a store of the grown content gets, storing takes a bounded share of the time:
// the stores come further apart as they grow.
TEST(StreamWrites, StoresBackOffAsTheyGrowSlow) {
  FakeStream s;
  s.write_cost_per_byte = 1us;  // a store of 1 MB takes a second
  for (auto t = 0ms; t < 60s; t += 1ms) s.arrivals.push_back({t, 100});
  s.arrivals.push_back({60s, 0});
  ASSERT_TRUE(s.run());
  ASSERT_GE(s.stores.size(), 3u);
  // Each store but the one at the end of input waits kStreamWriteBackoff times as long as the
  // store before it took.
  for (std::size_t i = 0; i + 2 < s.stores.size(); ++i) {
    const auto took = s.write_cost_per_byte * static_cast<long>(s.stores[i].bytes);
    EXPECT_GE(s.stores[i + 1].at - (s.stores[i].at + took), took * kStreamWriteBackoff) << i;
  }
  // So the stores of a minute of input are few, not one every interval.
  EXPECT_LT(s.stores.size(), 60s / kStreamInterval);
  EXPECT_EQ(s.stores.back().bytes, 60000u * 100);
}

}  // namespace
}  // namespace kestrelle
