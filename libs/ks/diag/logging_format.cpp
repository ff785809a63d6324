/*
 * Turns one event, or one span message, into a single text line, and formats times for the logs.
 * format_line appends each part to one string in a fixed order, with write_spans and write_fields
 * adding the context and the values. Colour is optional and only wraps the parts in terminal
 * escape codes, so the text is the same either way. The calendar part of the UTC stamp is cached
 * per thread, which needs no locking.
 */
#include "ks/diag/logging_format.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "os/system_info.h"

namespace ks::diag {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

// Each painted piece ends with a full reset, so styles do not nest and a caller has to paint every
// piece by itself.
void paint(std::string& out, bool color, std::string_view style, std::string_view text) {
  if (!color) {
    out.append(text);
    return;
  }
  out.append(style).append(text).append(kReset);
}

void write_fields(std::string& out, bool color, const std::vector<Field>& fields) {
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    paint(out, color, kItalic, f.name);
    paint(out, color, kDim, "=");
    out.append(f.value);
  }
}

// The parent links run from the innermost span outwards, so the chain is collected first and then
// printed backwards. A span this output does not see is skipped, but the walk goes on to its
// parents.
void write_spans(std::string& out, const LineFormat& fmt, const SpanRecord* span) {
  std::vector<const SpanRecord*> chain;
  for (const SpanRecord* s = span; s; s = s->parent.get()) {
    if (s->seen_by(fmt.output)) chain.push_back(s);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const SpanRecord& s = **it;
    paint(out, fmt.color, kBold, s.name);
    if (!s.fields.empty()) {
      paint(out, fmt.color, kBold, "{");
      write_fields(out, fmt.color, s.fields);
      paint(out, fmt.color, kBold, "}");
    }
    paint(out, fmt.color, kDim, ":");
  }
  if (!chain.empty()) out.push_back(' ');
}

}  // namespace

namespace {

// The date and time to the second, "YYYY-MM-DDTHH:MM:SS.", of the second a thread stamped last:
// a command that logs a line a document stamps thousands of lines within one second, and the
// calendar is worked out once for all of them.
struct SecondText {
  // A start value no real time reaches, so the first stamp on a thread always fills the text.
  std::int64_t second = INT64_MIN;
  char text[32] = {};
  std::size_t size = 0;
};

void append_utc_timestamp(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  // The casts round towards zero, so a time before 1970 leaves a negative rest. For -0.25 s,
  // second 0 and -250000 µs become second -1 and 750000 µs, printed as 23:59:59.750000.
  if (micros < 0) {
    secs -= seconds(1);
    micros += 1'000'000;
  }
  thread_local SecondText last;
  if (last.second != secs.count()) {
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    const auto end =
        fmt::format_to_n(last.text, sizeof last.text, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.",
                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
    // format_to_n reports the length the whole text would have had, which can exceed the buffer,
    // and it writes no terminator; hence the stored, limited size.
    last.size = std::min(end.size, sizeof last.text);
    last.second = secs.count();
  }
  out.append(last.text, last.size);
  char digits[7];
  // Filled from the right so that leading zeros stay: 42 µs gives "000042".
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + micros % 10);
    micros /= 10;
  }
  digits[6] = 'Z';
  out.append(digits, sizeof digits);
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  std::string out;
  append_utc_timestamp(out, t);
  return out;
}

std::string local_time_text(std::time_t t, std::string_view pattern) {
  const long offset = os::local_utc_offset_seconds(t);
  // The sign is taken off before dividing, so -19800 seconds splits into 5 hours and 30 minutes
  // and prints as "-05:30".
  const long mag = offset < 0 ? -offset : offset;
  const std::string zone =
      fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', mag / 3600, (mag % 3600) / 60);
  std::string pat;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A percent sign is handled together with the character after it. That way "%%Z" is read as an
    // escaped percent followed by a plain Z, and is not mistaken for the zone.
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'Z') {
        pat.append(zone);  // an offset holds no '%', so strftime leaves it alone
      } else {
        pat.append(pattern.substr(i, 2));
      }
      ++i;
    } else {
      pat.push_back(pattern[i]);
    }
  }
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[256];
  // strftime returns 0 when the result does not fit in the buffer, so an overlong text comes back
  // as an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, pat.c_str(), &tm);
  return std::string(buf, n);
}

std::string format_line(const LineFormat& fmt, std::chrono::system_clock::time_point now,
                        Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, const SpanRecord* span) {
  std::string out;
  out.reserve(160);
  if (fmt.color) out.append(kDim);
  append_utc_timestamp(out, now);
  if (fmt.color) out.append(kReset);
  out.push_back(' ');
  if (fmt.color) out.append(level_colour(level));
  const std::string_view name = level_name(level);
  // Pads on the left to five characters, so "INFO" gets one space and "ERROR" none.
  if (name.size() < 5) out.append(5 - name.size(), ' ');
  out.append(name);
  if (fmt.color) out.append(kReset);
  out.push_back(' ');
  write_spans(out, fmt, span);
  if (fmt.color) out.append(kDim);
  out.append(target).push_back(':');
  if (fmt.color) out.append(kReset);
  out.push_back(' ');
  out.append(message);
  if (!fields.empty()) {
    // With an empty message the space after the target already separates the fields, as in "vo_ra:
    // error=...".
    if (!message.empty()) out.push_back(' ');
    write_fields(out, fmt.color, fields);
  }
  out.push_back('\n');
  return out;
}

}  // namespace ks::diag
