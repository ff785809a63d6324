#pragma once
// The log output that records spans and events of every level into a Perfetto trace.
#include <memory>

#include "ks/diag/logging_subscriber.h"
#include "ks/diag/trace_writer.h"

namespace ks::diag {

class TraceOutput final : public Output {
 public:
  explicit TraceOutput(std::shared_ptr<TraceWriter> writer);

  void on_new_span(const SpanRecord& span) override;
  void on_event(const EventRecord& event) override;
  void on_close(const SpanRecord& span, std::chrono::nanoseconds busy,
                std::chrono::nanoseconds idle) override;

 private:
  std::shared_ptr<TraceWriter> writer_;
};

}  // namespace ks::diag
