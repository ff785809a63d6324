/*
 * Writes span openings, events and span closings as one line of text each, to a capped log file or
 * a plain descriptor. The three callbacks read the clock, have format_line lay out the line with
 * this output's colour flag and index, and pass it to write_line, which uses file_ when set and
 * fd_ otherwise.
 */
#include "ks/diag/logging_line_output.h"

#include <unistd.h>

#include <cerrno>

#include "ks/diag/logging_format.h"

namespace ks::diag {

LineOutput::LineOutput(int fd, bool owns_fd, LevelFilter threshold, TargetFilter targets,
                       bool color)
    : Output(threshold, std::move(targets)), fd_(fd), owns_fd_(owns_fd), color_(color) {}

LineOutput::LineOutput(std::unique_ptr<LogFile> file, LevelFilter threshold, TargetFilter targets,
                       bool color)
    : Output(threshold, std::move(targets)),
      file_(std::move(file)),
      fd_(-1),
      owns_fd_(false),
      color_(color) {}

LineOutput::~LineOutput() {
  // The file constructor leaves owns_fd_ false, so its fd_ of -1 is not closed.
  if (owns_fd_) ::close(fd_);
}

void LineOutput::write_line(const std::string& line) const {
  if (file_) {
    file_->write(line);
    return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written must not take the program down with it
    }
    // The call may take only part of the line: after 30 of 100 bytes, the next round starts at
    // byte 30.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void LineOutput::on_new_span(const SpanRecord& span) {
  static const std::vector<Field> kNone;
  write_line(format_line({color_, index()}, std::chrono::system_clock::now(), span.level,
                         span.target, "new", kNone, &span));
}

void LineOutput::on_event(const EventRecord& event) {
  write_line(format_line({color_, index()}, std::chrono::system_clock::now(), event.level,
                         event.target, event.message, event.fields, event.span));
}

void LineOutput::on_close(const SpanRecord& span, std::chrono::nanoseconds busy,
                          std::chrono::nanoseconds idle) {
  // Display fields print without quotes, as in time.busy=1.50ms.
  const std::vector<Field> timings{display("time.busy", timing_text(busy)),
                                   display("time.idle", timing_text(idle))};
  write_line(format_line({color_, index()}, std::chrono::system_clock::now(), span.level,
                         span.target, "close", timings, &span));
}

}  // namespace ks::diag
