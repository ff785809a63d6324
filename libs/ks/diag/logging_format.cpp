#include "ks/diag/logging_format.h"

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

std::string utc_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  if (micros < 0) {
    secs -= seconds(1);
    micros += 1'000'000;
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string local_time_text(std::time_t t, std::string_view pattern) {
  const long offset = os::local_utc_offset_seconds(t);
  const long mag = offset < 0 ? -offset : offset;
  const std::string zone =
      fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', mag / 3600, (mag % 3600) / 60);
  std::string pat;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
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
  const std::size_t n = std::strftime(buf, sizeof buf, pat.c_str(), &tm);
  return std::string(buf, n);
}

std::string format_line(const LineFormat& fmt, std::chrono::system_clock::time_point now,
                        Level level, std::string_view target, std::string_view message,
                        const std::vector<Field>& fields, const SpanRecord* span) {
  std::string out;
  out.reserve(128);
  paint(out, fmt.color, kDim, utc_timestamp(now));
  out.push_back(' ');
  paint(out, fmt.color, level_colour(level), fmt::format("{:>5}", level_name(level)));
  out.push_back(' ');
  write_spans(out, fmt, span);
  paint(out, fmt.color, kDim, fmt::format("{}:", target));
  out.push_back(' ');
  out.append(message);
  if (!fields.empty()) {
    if (!message.empty()) out.push_back(' ');
    write_fields(out, fmt.color, fields);
  }
  out.push_back('\n');
  return out;
}

}  // namespace ks::diag
