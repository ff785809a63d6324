#pragma once
// Structured logging: events (a level, a target, a message and named fields) inside spans (named
// operations with fields, entered and left around the work they describe).
//
//   constexpr std::string_view kTarget = "vo_ra::service::documents";
//   KS_LOG(Level::Debug, kTarget, "wrote document", field("id", id), field("bytes", n));
//   ks::diag::InSpan s(Level::Info, "vo_ra", "Ks::init");   // new ... close, busy/idle
//   KS_LOG(Level::Error, "vo_ra", "", field("error", err));     // shows "Ks::init:" before it
//
// The target is the module path of the emitting code; outputs filter on its prefix. Until the
// process installs a subscriber (init_logging) every event is dropped after one comparison.
// Never log key material, phrases or account strings: the log file is sent with debug reports.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/debug.h"

namespace ks::diag {

// In order of increasing severity.
enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };
constexpr auto enum_names(Level) {
  return std::array<std::string_view, 5>{"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
}
std::string_view level_name(Level l);

// A threshold: accepts its level and every more severe one; Off accepts nothing.
enum class LevelFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };
constexpr auto enum_names(LevelFilter) {
  return std::array<std::string_view, 6>{"trace", "debug", "info", "warn", "error", "off"};
}
constexpr bool accepts(LevelFilter f, Level l) {
  return static_cast<std::uint8_t>(l) >= static_cast<std::uint8_t>(f);
}

// A named value, rendered when the event is made.
struct Field {
  std::string name;
  std::string value;
};

// The value's diagnostic form: texts quoted and escaped, numbers as digits, records by their
// debug_fmt.
template <class T>
Field field(std::string_view name, const T& value) {
  return Field{std::string(name), base::debug_string(value)};
}
// The text as it is, for values that are already a readable form (durations, paths shown raw).
inline Field display(std::string_view name, std::string value) {
  return Field{std::string(name), std::move(value)};
}

struct SpanRecord;

// What an output receives for an event.
struct EventRecord {
  Level level;
  std::string_view target;
  std::string_view message;
  const std::vector<Field>& fields;
  const SpanRecord* span;  // the innermost span the event happened in, or null
};

// A span as outputs see it; shared by the handle, its children and the thread that entered it.
struct SpanRecord {
  std::uint64_t id = 0;
  Level level = Level::Info;
  std::string target;
  std::string name;
  std::vector<Field> fields;
  std::shared_ptr<const SpanRecord> parent;
  std::uint32_t outputs = 0;  // bit i: output i sees this span
  std::uint64_t thread = 0;   // the thread that made it
  std::chrono::steady_clock::time_point created;

  bool seen_by(unsigned output) const { return (outputs >> output) & 1u; }
};

// True when some output could take an event of this level: the check that runs before any
// formatting.
bool log_enabled(Level level);

// Sends an event to every output that accepts it, in the current thread's innermost span.
void log_event(Level level, std::string_view target, std::string_view message,
               std::vector<Field> fields = {});

// A span handle. Created: outputs log "new"; destroyed: they log "close" with how long it was
// entered (time.busy) and how long it lived without being entered (time.idle).
class Span {
 public:
  Span() = default;
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  Span(Span&& o) noexcept;
  Span& operator=(Span&& o) noexcept;
  Span(const Span&) = delete;
  ~Span();

  // While an Entered lives, events and new spans of this thread are inside this span.
  class Entered {
   public:
    Entered(Entered&&) = delete;
    ~Entered();

   private:
    friend class Span;
    explicit Entered(Span* span);
    Span* span_;
    std::shared_ptr<const SpanRecord> previous_;
    std::chrono::steady_clock::time_point since_;
  };
  [[nodiscard]] Entered enter();

  // False when no output takes the span (it then costs nothing more).
  bool enabled() const { return record_ != nullptr; }
  const SpanRecord* record() const { return record_.get(); }

 private:
  void close();
  std::shared_ptr<SpanRecord> record_;
  std::chrono::steady_clock::duration busy_{};
};

// A span made and entered for the rest of a scope.
class InSpan {
 public:
  InSpan(Level level, std::string_view target, std::string_view name,
         std::vector<Field> fields = {})
      : span_(level, target, name, std::move(fields)), entered_(span_.enter()) {}

 private:
  Span span_;
  Span::Entered entered_;
};

// The innermost span the calling thread is in, or null.
const SpanRecord* current_span();

}  // namespace ks::diag

// Builds the message and fields only when the level is enabled.
#define KS_LOG(level, target, message, ...)                         \
  do {                                                              \
    if (::ks::diag::log_enabled(level))                             \
      ::ks::diag::log_event(level, target, message, {__VA_ARGS__}); \
  } while (0)
