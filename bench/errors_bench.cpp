// What making an error costs on an ordinary path (capture of raw addresses only), against what
// printing it the first time costs (symbolisation), and base64 / UUID throughput.
#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "base/uuid.h"
#include "ks/model/errors.h"

namespace {

// Each call keeps its own frame, so find(4) fails five frames deep; a negative depth would never
// reach the base case.
[[gnu::noinline]] ks::Result<int> find(int depth) {
  if (depth == 0) return ks::fail(ks::KsErrKind::FileNonexistent);
  auto r = find(depth - 1);
  // Using r after the call keeps the recursion from becoming a tail call that drops frames.
  benchmark::DoNotOptimize(r);
  return r;
}

void BM_MakeError(benchmark::State& state) {
  for (auto _ : state) {
    auto r = find(static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MakeError)->Arg(0)->Arg(16);

void BM_MakePlainErrorWithoutBacktrace(benchmark::State& state) {
  for (auto _ : state) {
    // The nullopt stands in for the backtrace, giving a baseline for BM_MakeError.
    ks::KsErr e(ks::KsErrKind::FileNonexistent, std::nullopt);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_MakePlainErrorWithoutBacktrace);

void BM_PrintFreshError(benchmark::State& state) {
  for (auto _ : state) {
    // A new error each pass, because only the first print pays for symbolisation; making it is
    // timed too.
    auto r = find(4);
    std::string s = base::debug_string(r.error());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PrintFreshError);

void BM_Base64RoundTrip(benchmark::State& state) {
  base::Bytes data(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto text = base::base64_encode(data);
    auto back = base::base64_decode(text);
    benchmark::DoNotOptimize(back);
  }
  // Counts the raw input once per round trip, not the longer text.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 65 is 21 groups of three plus two bytes, so the partial last group is exercised.
BENCHMARK(BM_Base64RoundTrip)->Arg(65)->Arg(1 << 16);

void BM_UuidParse(benchmark::State& state) {
  const std::string text = base::Uuid::new_v4().to_string();
  for (auto _ : state) {
    auto u = base::Uuid::parse(text);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_UuidParse);

}  // namespace

BENCHMARK_MAIN();
