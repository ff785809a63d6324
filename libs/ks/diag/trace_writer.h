#pragma once
// A Perfetto trace file (the protobuf `Trace` message, one `TracePacket` after another) of spans
// as slices and events as instants, one track per thread. Open the file in the Perfetto UI.
//
// Packets are buffered and written out when the buffer fills, on flush(), and when the writer is
// destroyed; the panic path flushes before the process ends.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ks::diag {

struct TraceAnnotation {
  std::string_view name;
  std::string_view value;
};

class TraceWriter {
 public:
  // Creates (or truncates) the file.
  static std::expected<std::shared_ptr<TraceWriter>, std::error_code> create(
      const std::filesystem::path& path);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // The calling thread's track (described in the file on first use).
  std::uint64_t thread_track();
  // The track of a thread by its kernel id. Thread ids and the process id share one number
  // space, so a high bit keeps thread tracks apart from the process track.
  static std::uint64_t track_of_thread(std::uint64_t tid) { return (1ull << 48) | tid; }

  void slice_begin(std::uint64_t track, std::string_view name, std::string_view category,
                   const std::vector<TraceAnnotation>& annotations);
  void slice_end(std::uint64_t track);
  void instant(std::uint64_t track, std::string_view name, std::string_view category,
               const std::vector<TraceAnnotation>& annotations);

  std::expected<void, std::error_code> flush();

 private:
  explicit TraceWriter(int fd);
  void append_packet(const std::string& packet);  // with mu_ held
  std::expected<void, std::error_code> flush_locked();

  std::mutex mu_;
  int fd_;
  std::string buffer_;
  bool first_packet_ = true;
  std::unordered_set<std::uint64_t> described_threads_;
};

// The protobuf wire form, just what the trace needs.
namespace proto {
void varint(std::string& out, std::uint64_t v);
void tag(std::string& out, std::uint32_t field, std::uint32_t wire_type);
void uint_field(std::string& out, std::uint32_t field, std::uint64_t v);
void bytes_field(std::string& out, std::uint32_t field, std::string_view bytes);
}  // namespace proto

}  // namespace ks::diag
