#pragma once
// The process's one receiver of events and spans, and the outputs it fans out to. Installed at
// most once; it stays for the life of the process.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ks/diag/logging.h"

namespace ks::diag {

// Case-sensitive byte-prefix test on targets.
class TargetFilter {
 public:
  explicit TargetFilter(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {}
  bool accepts(std::string_view target) const;

 private:
  std::vector<std::string> prefixes_;
};

// The core library, the virtual drive and the database engine.
TargetFilter core_filter();
// The same and the desktop client program.
TargetFilter trace_filter();

class Output {
 public:
  Output(LevelFilter threshold, TargetFilter targets)
      : threshold_(threshold), targets_(std::move(targets)) {}
  virtual ~Output() = default;

  bool accepts(Level level, std::string_view target) const {
    return ks::diag::accepts(threshold_, level) && targets_.accepts(target);
  }
  LevelFilter threshold() const { return threshold_; }

  // Set by the subscriber: the bit of this output in SpanRecord::outputs.
  unsigned index() const { return index_; }
  void set_index(unsigned i) { index_ = i; }

  virtual void on_new_span(const SpanRecord& span) = 0;
  virtual void on_event(const EventRecord& event) = 0;
  virtual void on_close(const SpanRecord& span, std::chrono::nanoseconds busy,
                        std::chrono::nanoseconds idle) = 0;

 private:
  LevelFilter threshold_;
  TargetFilter targets_;
  unsigned index_ = 0;
};

class Subscriber {
 public:
  explicit Subscriber(std::vector<std::unique_ptr<Output>> outputs);

  // The most verbose level any output takes, or Off.
  LevelFilter max_level() const { return max_level_; }
  const std::vector<std::unique_ptr<Output>>& outputs() const { return outputs_; }

  // Bit i set when output i takes a span or event of this level and target.
  std::uint32_t interested(Level level, std::string_view target) const;

 private:
  std::vector<std::unique_ptr<Output>> outputs_;
  LevelFilter max_level_ = LevelFilter::Off;
};

// Makes `s` the process's subscriber. Fails with a description when one is installed already.
std::expected<void, std::string> set_subscriber(std::unique_ptr<Subscriber> s);
bool has_subscriber();
// The installed subscriber or null; never removed once set.
const Subscriber* subscriber();

// "1.50ms", "12.3µs", "250ns": three significant figures, like the close line's timings.
std::string timing_text(std::chrono::nanoseconds d);

}  // namespace ks::diag
