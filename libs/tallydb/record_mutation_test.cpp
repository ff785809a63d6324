// The fuzz entry point driven by deterministic mutations of a valid log, so that the decoder's
// robustness is checked under the sanitizers on every build, also where libFuzzer is missing.
#include <gtest/gtest.h>

#include <random>

#include "base/mutation_test_support.h"
#include "tallydb/record_fuzz.cpp"  // NOLINT(bugprone-suspicious-include)

namespace {

using namespace tallydb;

base::Bytes valid_log() {
  base::Bytes log;
  for (std::uint64_t seq = 1; seq <= 4; ++seq) {
    base::Bytes single = base::codec::encode_varint(
        std::optional<Record>{Record{seq, "name", std::nullopt, {base::Uuid{}}}});
    base::Bytes lookup;
    encode_framed(lookup, LookupDiff<base::Uuid, Record>{
                              LookupInsert<base::Uuid, Record>{base::Uuid{}, Record{}}});
    encode_framed(lookup, LookupDiff<base::Uuid, Record>{DiffClear{}});
    base::Bytes list;
    encode_framed(list, ListDiff<std::int64_t>{ListPush<std::int64_t>{-5}});
    encode_framed(list, ListDiff<std::int64_t>{ListRemove{0}});
    base::Bytes events;
    encode_framed_event(events, Event{0, std::nullopt, single});
    encode_framed_event(events, Event{1, seq, lookup});
    encode_framed_event(events, Event{2, std::nullopt, list});
    encode_framed_entry(log, EventsEntry{seq, events});
  }
  encode_framed_entry(log, RotatedEntry{});
  return log;
}

TEST(RecordDecoder, SurvivesMutatedLogs) {
  const base::Bytes base_log = valid_log();
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < 8000; ++round) {
    base::Bytes b = base_log;
    base::test_support::mutate(b, rng);
    ASSERT_EQ(LLVMFuzzerTestOneInput(b.data(), b.size()), 0);
  }
}

}  // namespace
