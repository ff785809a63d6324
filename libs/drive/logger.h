#pragma once
// The drive's console log: every event of the drive's own targets and the core's start-up line,
// at every level, on standard output, one block per event:
//
//     2026-12-16T01:02:03.456789Z  INFO ready
//     at libs/drive/start.cpp:120
//     in lookup with dirid: 5f0c..., filename: notes.md
//   (blank line)
//
// Colours unless NO_COLOR holds a non-empty text. Drive code logs with DRIVE_LOG, which records
// where the event was made.
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ks/diag/logging.h"
#include "ks/diag/logging_subscriber.h"

namespace drive {

// The field name under which DRIVE_LOG passes the event's source location.
inline constexpr std::string_view kLocationField = "log.location";

inline ks::diag::Field log_location(std::string_view file, int line) {
  return ks::diag::Field{std::string(kLocationField), std::string(file) + ":" + std::to_string(line)};
}

// Whether NO_COLOR leaves colours on: unset or empty.
bool drive_log_colors();

// The output itself, writing to `out` (standard output for the drive).
std::unique_ptr<ks::diag::Output> make_drive_log_output(std::FILE* out, bool color);

// Installs the drive's logger for the whole process; fails when one is installed already.
std::expected<void, std::string> drive_logger_init();

}  // namespace drive

#define DRIVE_LOG(level, target, message, ...)                                          \
  KS_LOG(level, target, message, ::drive::log_location(__FILE__, __LINE__) __VA_OPT__(, ) \
                                     __VA_ARGS__)
