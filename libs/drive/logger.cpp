/*
 * Prints log events as multi-line text blocks on a C stream and installs that printer for the
 * whole process. Initialisation hands one output to a subscriber, then routes errors reported
 * through the core's hook into the same path. Each accepted event becomes a headline, an optional
 * source location and its enclosing spans, built as one string and written under a lock.
 */
#include "drive/logger.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "ks/core/logging_init.h"
#include "ks/diag/logging_format.h"
#include "ks/model/errors.h"

namespace drive {

namespace {

using ks::diag::Level;

// The level's colour, as ANSI escapes.
std::string_view drive_level_color(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// With `skip_location` the location field is left out, because the event block gives it a line of
// its own; spans pass false and show all their fields.
std::string drive_fields_text(const std::vector<ks::diag::Field>& fields, bool skip_location) {
  std::string out;
  for (const auto& f : fields) {
    if (skip_location && f.name == kLocationField) continue;
    if (!out.empty()) out += ", ";
    out += f.name + ": " + f.value;
  }
  return out;
}

class DriveLogOutput final : public ks::diag::Output {
 public:
  DriveLogOutput(std::FILE* out, bool color)
      : Output(ks::diag::LevelFilter::Trace,
               ks::diag::TargetFilter({"ks_fs", std::string(ks::core::kLoggingTarget)})),
        out_(out),
        color_(color) {}

  // Spans print nothing when they open or close; they appear only as context below an event.
  void on_new_span(const ks::diag::SpanRecord&) override {}
  void on_close(const ks::diag::SpanRecord&, std::chrono::nanoseconds,
                std::chrono::nanoseconds) override {}

  void on_event(const ks::diag::EventRecord& e) override {
    // Only the one core target, not what merely begins like it.
    if (e.target.starts_with("vo_ra") && e.target != ks::core::kLoggingTarget) return;
    std::string block = "  ";
    const auto stamp = ks::diag::utc_timestamp(std::chrono::system_clock::now());
    block += color_ ? "\x1b[2m" + stamp + "\x1b[0m" : stamp;
    block += ' ';
    const auto level = std::string(ks::diag::level_name(e.level));
    // Right-aligns the level to five columns: "INFO" gets one space, "ERROR" none. The `min` keeps
    // a longer name from wrapping the unsigned subtraction.
    const auto padded = std::string(5 - std::min<std::size_t>(5, level.size()), ' ') + level;
    block += color_ ? std::string(drive_level_color(e.level)) + padded + "\x1b[0m" : padded;
    block += ' ';
    block += e.message;
    const auto rest = drive_fields_text(e.fields, true);
    if (!rest.empty()) block += (e.message.empty() ? "" : ", ") + rest;
    block += '\n';
    for (const auto& f : e.fields) {
      if (f.name == kLocationField) {
        block += "    at " + f.value + "\n";
        break;
      }
    }
    // Walks from the innermost span outwards, passing over those this output did not see.
    for (const auto* s = e.span; s != nullptr; s = s->parent.get()) {
      if (!s->seen_by(index())) continue;
      block += "    in " + s->name;
      const auto fields = drive_fields_text(s->fields, false);
      if (!fields.empty()) block += " with " + fields;
      block += '\n';
    }
    block += '\n';
    // The block is complete before the lock is taken, so threads wait only for the write and
    // flush, and their blocks do not interleave.
    std::lock_guard lock(mu_);
    std::fwrite(block.data(), 1, block.size(), out_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  bool color_;
  std::mutex mu_;
};

}  // namespace

// The value itself does not matter: NO_COLOR=0 turns colours off too.
bool drive_log_colors() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

std::unique_ptr<ks::diag::Output> make_drive_log_output(std::FILE* out, bool color) {
  return std::make_unique<DriveLogOutput>(out, color);
}

std::expected<void, std::string> drive_logger_init() {
  std::vector<std::unique_ptr<ks::diag::Output>> outputs;
  outputs.push_back(make_drive_log_output(stdout, drive_log_colors()));
  auto set = ks::diag::set_subscriber(std::make_unique<ks::diag::Subscriber>(std::move(outputs)));
  // Returning here leaves the error hook untouched when the subscriber is refused.
  if (!set) return set;
  // Errors the core drops go through the same subscriber, which does not show their target.
  ks::set_error_log_hook(ks::ErrorLogHook{
      [](std::string_view) { return ks::diag::log_enabled(Level::Error); },
      [](std::string_view target, std::string_view message) {
        ks::diag::log_event(Level::Error, target, message);
      }});
  return {};
}

}  // namespace drive
