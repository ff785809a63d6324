#pragma once
// An output writing one formatted line per event to a file descriptor: the log file or standard
// output. Each line goes out in one write on the emitting thread, so lines of different threads
// (and of other processes appending to the same file) never interleave within a line.
#include <memory>

#include "ks/diag/log_file.h"
#include "ks/diag/logging_subscriber.h"

namespace ks::diag {

class LineOutput final : public Output {
 public:
  // Closes `fd` on destruction when `owns_fd`.
  LineOutput(int fd, bool owns_fd, LevelFilter threshold, TargetFilter targets, bool color);
  // Into a capped log file.
  LineOutput(std::unique_ptr<LogFile> file, LevelFilter threshold, TargetFilter targets,
             bool color);
  ~LineOutput() override;

  void on_new_span(const SpanRecord& span) override;
  void on_event(const EventRecord& event) override;
  void on_close(const SpanRecord& span, std::chrono::nanoseconds busy,
                std::chrono::nanoseconds idle) override;

 private:
  void write_line(const std::string& line) const;
  std::unique_ptr<LogFile> file_;
  int fd_;
  bool owns_fd_;
  bool color_;
};

}  // namespace ks::diag
