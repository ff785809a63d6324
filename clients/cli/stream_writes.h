#pragma once
// When `write` stores what arrives on standard input. Every store encrypts and writes the whole
// content again, so storing after every read makes a fast pipe cost the square of its length.
// What has arrived is stored once input pauses (nothing more for kStreamPause) or ends, and
// while it keeps coming at most every kStreamInterval, so a slow log or a line typed at a
// terminal still shows up in the document; and never sooner after a store than
// kStreamWriteBackoff times as long as that store took, so storing takes at most a small share
// of the time however large the content grows.
//
//   StreamIo io{.now = ..., .input_by = ..., .read = ..., .write = ...};
//   if (auto r = run_stream_writes(io); !r) return r;
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>

#include "cli/cli_error.h"

namespace kestrelle {

using StreamClock = std::chrono::steady_clock;

inline constexpr auto kStreamPause = std::chrono::milliseconds(100);
inline constexpr auto kStreamInterval = std::chrono::seconds(3);
inline constexpr int kStreamWriteBackoff = 4;

struct StreamIo {
  std::function<StreamClock::time_point()> now;
  // Waits until input is there to read or `until` has passed; true when there is input.
  std::function<bool(StreamClock::time_point until)> input_by;
  // Reads what there is, waiting for it: the number of bytes, 0 at the end of input.
  std::function<std::expected<std::size_t, CliError>()> read;
  // Stores everything read so far.
  std::function<CommandResult()> write;
};

// Reads to the end of input, storing as above; the last store holds everything read. Nothing is
// stored when nothing was read.
CommandResult run_stream_writes(const StreamIo& io);

}  // namespace kestrelle
