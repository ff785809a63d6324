#pragma once
// The line form of the file and standard-output logs:
//   2026-12-15T06:25:32.123456Z  INFO Ks::init:sync{n=2}: vo_ra::service::sync: pulled files=3
// timestamp (UTC), level right-aligned in five, the spans the event is in (outermost first, each
// with its fields in braces), target, message, then the event's fields. Span creation and end
// are lines too, with the messages "new" and "close".
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "ks/diag/logging.h"

namespace ks::diag {

// "2026-12-15T06:25:32.123456Z".
std::string utc_timestamp(std::chrono::system_clock::time_point t);

// `t` in local time by a strftime pattern, where "%Z" stands for the offset from UTC ("+02:00",
// "-05:30", "+00:00") rather than a zone abbreviation.
std::string local_time_text(std::time_t t, std::string_view pattern);

struct LineFormat {
  bool color = false;
  unsigned output =
      0;  // which output's view of the span chain (spans it filtered out are left out)
};

// One line ending in "\n". `span` is the innermost span the line belongs to, or null.
std::string format_line(const LineFormat& fmt, std::chrono::system_clock::time_point now,
                        Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, const SpanRecord* span);

}  // namespace ks::diag
