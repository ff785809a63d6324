/*
 * Checks the parts of logging that work without an installed subscriber, from reading a threshold
 * and laying out lines to filtering targets and naming files. The cases are mainly tables of input
 * and expected text, run through one loop per test. Times are fixed and spans are built by hand,
 * so results do not depend on the clock or on set-up. The time zone is shared by the whole
 * process, so tests that change TZ put it back before they end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ks/core/logging_init.h"
#include "ks/diag/logging.h"
#include "ks/diag/logging_format.h"
#include "ks/diag/logging_level.h"
#include "ks/diag/logging_subscriber.h"

namespace ks::diag {
namespace {

TEST(LogLevel, Table) {
  struct Case {
    std::optional<std::string_view> value;
    LevelFilter want;
  };
  // Leading zeros do not change a number, so "003" is info like "3". A number above 5, one with
  // far too many digits, a minus sign, a lone plus or a blank at either end falls back to debug.
  const Case cases[] = {
      {std::nullopt, LevelFilter::Debug},  // unset or not UTF-8
      {"trace", LevelFilter::Trace},
      {"debug", LevelFilter::Debug},
      {"INFO", LevelFilter::Info},
      {"Info", LevelFilter::Info},
      {"info", LevelFilter::Info},
      {"wArN", LevelFilter::Warn},
      {"error", LevelFilter::Error},
      {"OFF", LevelFilter::Off},
      {"0", LevelFilter::Off},
      {"1", LevelFilter::Error},
      {"2", LevelFilter::Warn},
      {"3", LevelFilter::Info},
      {"+3", LevelFilter::Info},
      {"4", LevelFilter::Debug},
      {"5", LevelFilter::Trace},
      {"003", LevelFilter::Info},
      {"", LevelFilter::Error},
      {"6", LevelFilter::Debug},
      {"verbose", LevelFilter::Debug},
      {" info", LevelFilter::Debug},
      {"info ", LevelFilter::Debug},
      {"-1", LevelFilter::Debug},
      {"+", LevelFilter::Debug},
      {"99999999999999999999999", LevelFilter::Debug},
      {"warning", LevelFilter::Debug},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_log_level(c.value), c.want) << (c.value ? std::string(*c.value) : "<unset>");
  }
}

TEST(LogLevel, ThresholdAcceptsItsLevelAndMoreSevere) {
  EXPECT_TRUE(accepts(LevelFilter::Info, Level::Info));
  EXPECT_TRUE(accepts(LevelFilter::Info, Level::Error));
  EXPECT_FALSE(accepts(LevelFilter::Info, Level::Debug));
  // Off turns away even the most severe level.
  EXPECT_FALSE(accepts(LevelFilter::Off, Level::Error));
  EXPECT_TRUE(accepts(LevelFilter::Trace, Level::Trace));
}

TEST(LogFormat, UtcTimestamp) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1797315932) + microseconds(123456));
  EXPECT_EQ(utc_timestamp(t), "2026-12-15T06:25:32.123456Z");
  EXPECT_EQ(utc_timestamp(system_clock::time_point(microseconds(1))),
            "1970-01-01T00:00:00.000001Z");
  // The text of a second is kept for the next stamp: stamps within one second, across seconds
  // and back again, and before 1970 each show their own.
  struct Case {
    system_clock::time_point at;
    const char* want;
  };
  // Adding 876544 to 123456 microseconds fills the second, so 32 becomes 33. The stamp 366 days
  // later has the same time of day and has to show a new date. Times before 1970 round down: -1
  // microsecond is second -1 plus 999999, and -1000001 is second -2 plus 999999.
  const Case cases[] = {
      {t + microseconds(1), "2026-12-15T06:25:32.123457Z"},
      {t + microseconds(876543), "2026-12-15T06:25:32.999999Z"},
      {t + microseconds(876544), "2026-12-15T06:25:33.000000Z"},
      {t, "2026-12-15T06:25:32.123456Z"},
      {t + hours(24 * 366), "2027-12-16T06:25:32.123456Z"},
      {system_clock::time_point(microseconds(-1)), "1969-12-31T23:59:59.999999Z"},
      {system_clock::time_point(microseconds(-1000001)), "1969-12-31T23:59:58.999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.at), c.want);
}

TEST(LogFormat, LocalTimeShowsTheOffset) {
  const char* old = std::getenv("TZ");
  // The pointer from getenv may go stale once setenv runs, so the text is copied. After that,
  // `old` only tells whether TZ was set.
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX TZ strings count hours west of UTC.
  const Case cases[] = {{"UTC0", "1970-01-02 00:00:00 +00:00"},
                        {"XYZ-2", "1970-01-02 02:00:00 +02:00"},
                        {"ABC+5:30", "1970-01-01 18:30:00 -05:30"}};
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // 86400 is midnight UTC on 1970-01-02. XYZ-2 lies two hours east and reads 02:00 with +02:00;
    // ABC+5:30 lies west and falls back to 18:30 on the day before.
    EXPECT_EQ(local_time_text(86400, "%Y-%m-%d %H:%M:%S %Z"), c.want) << c.tz;
  }
  ::setenv("TZ", "XYZ-2", 1);
  ::tzset();
  // The first pattern names panic reports; the second has the form of the default trace file
  // names.
  EXPECT_EQ(local_time_text(86400, "%Y-%m-%d---%H-%M-%S"), "1970-01-02---02-00-00");
  EXPECT_EQ(local_time_text(86400, "%Y%m%d-%H%M%S"), "19700102-020000");
  // A variable that was unset has to be removed again, as an empty TZ is not the same as none.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Spans as the subscriber would make them, to show the layout without a process-wide set-up.
std::shared_ptr<SpanRecord> span(std::string name, std::vector<Field> fields,
                                 std::shared_ptr<const SpanRecord> parent,
                                 std::uint32_t outputs = 1) {
  auto s = std::make_shared<SpanRecord>();
  s->name = std::move(name);
  s->target = "vo_ra";
  s->fields = std::move(fields);
  s->parent = std::move(parent);
  // A bit mask: 1 shows the span to output 0, 2 to output 1 only.
  s->outputs = outputs;
  return s;
}

TEST(LogFormat, LineLayout) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1797315932) + microseconds(7));
  const auto outer = span("Ks::init", {}, nullptr);
  // Lines below are formatted for output 0, which this span is not marked for. It has to drop out
  // of the path without cutting off its parent, leaving Ks::init:sync.
  const auto hidden = span("skipped", {}, outer, /*outputs=*/2);
  const auto inner = span("sync", {field("n", 2), field("who", std::string("a \"b\""))}, hidden);

  struct Case {
    Level level;
    std::string_view message;
    std::vector<Field> fields;
    // Not owned: the shared pointers above keep the spans alive until the loop is done.
    const SpanRecord* span;
    std::string want;
  };
  // Levels are padded on the left to five characters, so INFO and WARN follow two blanks. With an
  // empty message the fields come straight after the target, without an extra blank. Quotes inside
  // a string value are escaped.
  const Case cases[] = {
      {Level::Info,
       "startup ",
       {field("client", std::string("cli")), field("pid", 42u)},
       nullptr,
       "2026-12-15T06:25:32.000007Z  INFO vo_ra::x: startup  client=\"cli\" pid=42\n"},
      {Level::Error,
       "",
       {field("error", std::string("e"))},
       outer.get(),
       "2026-12-15T06:25:32.000007Z ERROR Ks::init: vo_ra::x: error=\"e\"\n"},
      {Level::Debug,
       "pulled",
       {},
       inner.get(),
       "2026-12-15T06:25:32.000007Z DEBUG Ks::init:sync{n=2 who=\"a \\\"b\\\"\"}: vo_ra::x: "
       "pulled\n"},
      {Level::Trace, "t", {}, nullptr, "2026-12-15T06:25:32.000007Z TRACE vo_ra::x: t\n"},
      {Level::Warn,
       "w",
       {display("time.busy", "1.00ms")},
       nullptr,
       "2026-12-15T06:25:32.000007Z  WARN vo_ra::x: w time.busy=1.00ms\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line({false, 0}, t, c.level, "vo_ra::x", c.message, c.fields, c.span), c.want);
  }
}

TEST(LogFormat, ColouredLine) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1797315932));
  const auto s = span("Ks::init", {field("a", 1)}, nullptr);
  // The codes are 2 for dim, 32 for green, 1 for bold, 3 for italic and 0 for reset. The blank
  // that pads INFO lies inside the green part, and field values stay plain.
  EXPECT_EQ(format_line({true, 0}, t, Level::Info, "vo_ra", "hi", {field("k", 2)}, s.get()),
            "\x1b[2m2026-12-15T06:25:32.000000Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[1mKs::init\x1b[0m\x1b[1m{\x1b[0m\x1b[3ma\x1b[0m\x1b[2m=\x1b[0m1\x1b[1m}\x1b[0m"
            "\x1b[2m:\x1b[0m \x1b[2mvo_ra:\x1b[0m hi \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m2\n");
}

TEST(LogFormat, Timings) {
  using std::chrono::nanoseconds;
  // Decimals shrink as the whole part grows: 7.00, 42.0, 999. At 1000 the next unit takes over, so
  // 12345 ns becomes 12.3µs. Seconds are the largest unit, which is why 1234s keeps four digits.
  const std::pair<long long, const char*> cases[] = {
      {0, "0.00ns"},
      {7, "7.00ns"},
      {42, "42.0ns"},
      {999, "999ns"},
      {1000, "1.00µs"},
      {12345, "12.3µs"},
      {1'500'000, "1.50ms"},
      {250'000'000, "250ms"},
      {3'210'000'000, "3.21s"},
      {1'234'000'000'000, "1234s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(timing_text(nanoseconds(ns)), want) << ns;
}

TEST(LogTargets, Filters) {
  const auto core = core_filter();
  const auto trace = trace_filter();
  for (auto t : {"vo_ra", "vo_ra::service::logging", "ks_fs::nfs", "tallydb"}) {
    EXPECT_TRUE(core.accepts(t)) << t;
    EXPECT_TRUE(trace.accepts(t)) << t;
  }
  EXPECT_FALSE(core.accepts("kestrelle_desktop"));
  EXPECT_TRUE(trace.accepts("kestrelle_desktop::ui"));
  // "Vo_ra" differs from an accepted prefix only in case, and the empty target begins with none of
  // them.
  for (auto t : {"hyper", "Vo_ra", "", "rustls"}) {
    EXPECT_FALSE(core.accepts(t)) << t;
    EXPECT_FALSE(trace.accepts(t)) << t;
  }
}

TEST(LogFiles, Names) {
  EXPECT_EQ(core::log_file_name(""), "kestrelle.log");
  EXPECT_EQ(core::log_file_name("cli"), "kestrelle-cli.log");

  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // The default trace name is built from local time, so TZ is set to UTC0 to make the expected
  // text hold on each machine.
  const std::time_t t = 1797315932;  // 2026-12-15 06:25:32 UTC
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> want;
  };
  // "1" and "true" ask for a default name under the data directory, and "0", "false" and empty
  // text for no trace. Other text is taken as the path itself, so "TRUE" and "False" become file
  // names.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"false", std::nullopt},
      {"1", "/data/traces/20261215-062532.pftrace"},
      {"true", "/data/traces/20261215-062532.pftrace"},
      {"TRUE", "TRUE"},
      {"False", "False"},
      {"/tmp/x.pftrace", "/tmp/x.pftrace"},
  };
  for (const auto& c : cases) {
    auto p = core::trace_path(c.value, "/data", t);
    if (!c.want) {
      EXPECT_FALSE(p.has_value()) << c.value.value_or("<unset>");
    } else {
      ASSERT_TRUE(p.has_value()) << *c.value;
      EXPECT_EQ(p->string(), *c.want);
    }
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Logging, EventsAreDroppedWithoutSubscriber) {
  // This test binary never installs a subscriber in its own process (the process tests fork).
  ASSERT_FALSE(has_subscriber());
  EXPECT_FALSE(log_enabled(Level::Error));
  Span s(Level::Info, "vo_ra", "nothing");
  EXPECT_FALSE(s.enabled());
  auto e = s.enter();
  // Entering a span that is not enabled does not make it the current one.
  EXPECT_EQ(current_span(), nullptr);
}

}  // namespace
}  // namespace ks::diag
