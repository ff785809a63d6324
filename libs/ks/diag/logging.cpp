/*
 * Carries events and spans from the calling code to the outputs of one process-wide subscriber. A
 * cheap level check comes first, then each output is asked whether it wants the level and target,
 * and the answers form a bit mask that picks the receivers. Spans store that mask in their record,
 * so their closing goes to the same outputs as their creation. A thread-local pointer holds the
 * innermost entered span, which becomes the context of events and the parent of new spans.
 */
#include "ks/diag/logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "ks/diag/logging_subscriber.h"

namespace ks::diag {

namespace {

std::atomic<Subscriber*> g_subscriber{nullptr};
// The lowest threshold among the outputs, despite the name. It starts at Off, which is above
// Error, so log_enabled refuses every level until a subscriber is installed.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(LevelFilter::Off)};
std::atomic<std::uint64_t> g_next_span_id{1};

// Shares ownership of the record, so the parent links of new spans and the pointer handed to
// outputs stay valid while the span is entered.
thread_local std::shared_ptr<const SpanRecord> t_current;

std::uint64_t thread_id() {
  thread_local const std::uint64_t id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace

std::string_view level_name(Level l) {
  return base::enum_name(l);
}

bool TargetFilter::accepts(std::string_view target) const {
  for (const auto& p : prefixes_) {
    if (target.starts_with(p)) return true;
  }
  return false;
}

TargetFilter core_filter() {
  return TargetFilter({"vo_ra", "ks_fs", "tallydb"});
}
TargetFilter trace_filter() {
  return TargetFilter({"vo_ra", "ks_fs", "tallydb", "kestrelle_desktop"});
}

Subscriber::Subscriber(std::vector<std::unique_ptr<Output>> outputs)
    : outputs_(std::move(outputs)) {
  // An output's index must equal its place in the vector: bit i of the interest mask and
  // SpanRecord::seen_by(i) both rely on it.
  for (unsigned i = 0; i < outputs_.size(); ++i) {
    outputs_[i]->set_index(i);
    if (outputs_[i]->threshold() < max_level_) max_level_ = outputs_[i]->threshold();
  }
}

std::uint32_t Subscriber::interested(Level level, std::string_view target) const {
  std::uint32_t mask = 0;
  for (unsigned i = 0; i < outputs_.size(); ++i) {
    if (outputs_[i]->accepts(level, target)) mask |= 1u << i;
  }
  return mask;
}

std::expected<void, std::string> set_subscriber(std::unique_ptr<Subscriber> s) {
  Subscriber* expected = nullptr;
  Subscriber* raw = s.get();
  // Only the first caller wins the exchange. For a later one `s` still owns its subscriber and
  // destroys it on return.
  if (!g_subscriber.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) {
    return std::unexpected(std::string("a global default trace dispatcher has already been set"));
  }
  // Lives for the rest of the process: spans and threads may still refer to it at exit.
  (void)s.release();
  // Raised only after the pointer is published; a thread that logs in between still sees Off and
  // drops its event.
  g_max_level.store(static_cast<std::uint8_t>(raw->max_level()), std::memory_order_release);
  return {};
}

bool has_subscriber() {
  return g_subscriber.load(std::memory_order_acquire) != nullptr;
}
const Subscriber* subscriber() {
  return g_subscriber.load(std::memory_order_acquire);
}

bool log_enabled(Level level) {
  return static_cast<std::uint8_t>(level) >= g_max_level.load(std::memory_order_relaxed);
}

void log_event(Level level, std::string_view target, std::string_view message,
               std::vector<Field> fields) {
  const Subscriber* s = subscriber();
  if (!s || !log_enabled(level)) return;
  const std::uint32_t mask = s->interested(level, target);
  if (!mask) return;
  // The record borrows the message, the fields and the span, so an output that needs them after
  // on_event returns has to copy them.
  EventRecord ev{level, target, message, fields, t_current.get()};
  for (unsigned i = 0; i < s->outputs().size(); ++i) {
    if ((mask >> i) & 1u) s->outputs()[i]->on_event(ev);
  }
}

const SpanRecord* current_span() {
  return t_current.get();
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  const Subscriber* s = subscriber();
  if (!s || !log_enabled(level)) return;
  const std::uint32_t mask = s->interested(level, target);
  // Without a record the handle is inert: entering it leaves t_current alone, so spans made inside
  // attach to the nearest recorded span further out.
  if (!mask) return;
  auto r = std::make_shared<SpanRecord>();
  r->id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  r->level = level;
  r->target = std::string(target);
  r->name = std::string(name);
  r->fields = std::move(fields);
  // The parent is the span this thread is in at creation, not at the time of entering.
  r->parent = t_current;
  r->outputs = mask;
  r->thread = thread_id();
  r->created = std::chrono::steady_clock::now();
  record_ = std::move(r);
  for (unsigned i = 0; i < s->outputs().size(); ++i) {
    if ((mask >> i) & 1u) s->outputs()[i]->on_new_span(*record_);
  }
}

Span::Span(Span&& o) noexcept : record_(std::move(o.record_)), busy_(o.busy_) {}

Span& Span::operator=(Span&& o) noexcept {
  if (this != &o) {
    close();
    record_ = std::move(o.record_);
    busy_ = o.busy_;
  }
  return *this;
}

Span::~Span() {
  close();
}

// Ends the span once: the record is dropped afterwards, so a repeated call or a moved-from handle
// reports nothing. A span that lived 10 ms and was entered for 3 ms reports 3 busy and 7 idle.
void Span::close() {
  if (!record_) return;
  const Subscriber* s = subscriber();
  const auto lived = std::chrono::steady_clock::now() - record_->created;
  const auto busy = std::chrono::duration_cast<std::chrono::nanoseconds>(busy_);
  const auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(lived - busy_);
  for (unsigned i = 0; s && i < s->outputs().size(); ++i) {
    if (record_->seen_by(i)) s->outputs()[i]->on_close(*record_, busy, idle);
  }
  record_.reset();
  busy_ = {};
}

Span::Entered Span::enter() {
  return Entered(this);
}

// The guard keeps a plain pointer to the Span, which must therefore stay in place and unmoved
// until the guard ends. Guards must also end on their own thread in reverse order of creation,
// since each one puts back the span it replaced.
Span::Entered::Entered(Span* span) : span_(span) {
  if (!span_->record_) return;
  previous_ = std::exchange(t_current, span_->record_);
  since_ = std::chrono::steady_clock::now();
}

Span::Entered::~Entered() {
  if (!span_->record_) return;
  // Added up, so a span entered several times reports the sum of its visits.
  span_->busy_ += std::chrono::steady_clock::now() - since_;
  t_current = std::move(previous_);
}

// Scales by 1000 until the number is below 1000 and keeps about three digits: 12345678 ns becomes
// 12345.678 µs, then 12.345678 ms, and prints as "12.3ms". Seconds are the last unit and are not
// divided, so 2000 s reaches the final return.
std::string timing_text(std::chrono::nanoseconds d) {
  static constexpr std::string_view kUnits[] = {"ns", "µs", "ms", "s"};
  double t = static_cast<double>(d.count());
  for (auto unit : kUnits) {
    if (t < 10.0) return fmt::format("{:.2f}{}", t, unit);
    if (t < 100.0) return fmt::format("{:.1f}{}", t, unit);
    if (t < 1000.0) return fmt::format("{:.0f}{}", t, unit);
    if (unit != "s") t /= 1000.0;
  }
  return fmt::format("{:.0f}s", t);
}

}  // namespace ks::diag
