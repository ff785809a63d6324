#include "ks/diag/trace_output.h"

namespace ks::diag {

namespace {

std::vector<TraceAnnotation> annotations(const std::vector<Field>& fields) {
  std::vector<TraceAnnotation> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back({f.name, f.value});
  return out;
}

}  // namespace

TraceOutput::TraceOutput(std::shared_ptr<TraceWriter> writer)
    : Output(LevelFilter::Trace, trace_filter()), writer_(std::move(writer)) {}

void TraceOutput::on_new_span(const SpanRecord& span) {
  // A span begins on the thread that makes it; its slice ends on the same track, wherever the
  // span is closed, so slices always pair up.
  writer_->slice_begin(writer_->thread_track(), span.name, span.target, annotations(span.fields));
}

void TraceOutput::on_event(const EventRecord& event) {
  auto a = annotations(event.fields);
  a.insert(a.begin(), TraceAnnotation{"level", level_name(event.level)});
  writer_->instant(writer_->thread_track(), event.message, event.target, a);
}

void TraceOutput::on_close(const SpanRecord& span, std::chrono::nanoseconds,
                           std::chrono::nanoseconds) {
  writer_->slice_end(TraceWriter::track_of_thread(span.thread));
}

}  // namespace ks::diag
