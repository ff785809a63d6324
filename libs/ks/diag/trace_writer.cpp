#include "ks/diag/trace_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace ks::diag {

namespace proto {

void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void tag(std::string& out, std::uint32_t field, std::uint32_t wire_type) {
  varint(out, (static_cast<std::uint64_t>(field) << 3) | wire_type);
}

void uint_field(std::string& out, std::uint32_t field, std::uint64_t v) {
  tag(out, field, 0);
  varint(out, v);
}

void bytes_field(std::string& out, std::uint32_t field, std::string_view bytes) {
  tag(out, field, 2);
  varint(out, bytes.size());
  out.append(bytes);
}

}  // namespace proto

namespace {

// Field numbers of perfetto.protos.
namespace trace {
constexpr std::uint32_t kPacket = 1;
}
namespace packet {
constexpr std::uint32_t kTimestamp = 8;
constexpr std::uint32_t kTrustedPacketSequenceId = 10;
constexpr std::uint32_t kTrackEvent = 11;
constexpr std::uint32_t kSequenceFlags = 13;
constexpr std::uint32_t kTrackDescriptor = 60;
constexpr std::uint64_t kIncrementalStateCleared = 1;
}  // namespace packet
namespace track_event {
constexpr std::uint32_t kDebugAnnotations = 4;
constexpr std::uint32_t kType = 9;
constexpr std::uint32_t kTrackUuid = 11;
constexpr std::uint32_t kCategories = 22;
constexpr std::uint32_t kName = 23;
constexpr std::uint64_t kSliceBegin = 1;
constexpr std::uint64_t kSliceEnd = 2;
constexpr std::uint64_t kInstant = 3;
}  // namespace track_event
namespace annotation {
constexpr std::uint32_t kStringValue = 6;
constexpr std::uint32_t kName = 10;
}  // namespace annotation
namespace descriptor {
constexpr std::uint32_t kUuid = 1;
constexpr std::uint32_t kProcess = 3;
constexpr std::uint32_t kThread = 4;
constexpr std::uint32_t kParentUuid = 5;
}  // namespace descriptor
namespace process {
constexpr std::uint32_t kPid = 1;
constexpr std::uint32_t kProcessName = 6;
}  // namespace process
namespace thread {
constexpr std::uint32_t kPid = 1;
constexpr std::uint32_t kTid = 2;
constexpr std::uint32_t kThreadName = 5;
}  // namespace thread

// Only one writer per process writes packets, so one sequence suffices.
constexpr std::uint64_t kSequenceId = 1;
constexpr std::size_t kFlushAt = 64 * 1024;

// The trace's default clock.
std::uint64_t boottime_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t process_track() {
  return static_cast<std::uint64_t>(::getpid());
}

std::string process_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::string track_event_body(std::uint64_t type, std::uint64_t track, std::string_view name,
                             std::string_view category,
                             const std::vector<TraceAnnotation>& annotations) {
  std::string ev;
  diag::proto::uint_field(ev, track_event::kType, type);
  diag::proto::uint_field(ev, track_event::kTrackUuid, track);
  if (!category.empty()) diag::proto::bytes_field(ev, track_event::kCategories, category);
  if (type != track_event::kSliceEnd) diag::proto::bytes_field(ev, track_event::kName, name);
  for (const auto& a : annotations) {
    std::string da;
    diag::proto::bytes_field(da, annotation::kName, a.name);
    diag::proto::bytes_field(da, annotation::kStringValue, a.value);
    diag::proto::bytes_field(ev, track_event::kDebugAnnotations, da);
  }
  return ev;
}

}  // namespace

std::expected<std::shared_ptr<TraceWriter>, std::error_code> TraceWriter::create(
    const std::filesystem::path& path) {
  // As the log is opened: a link in its place (another user's, in a shared folder) would have
  // the trace cut and overwrite whatever it names, and a FIFO would hold the process. Cut only
  // once it is known to be a regular file of its own.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return std::unexpected(std::error_code(err, std::system_category()));
  }
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0)
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto w = std::shared_ptr<TraceWriter>(new TraceWriter(fd));
  std::string desc;
  diag::proto::uint_field(desc, descriptor::kUuid, process_track());
  std::string proc;
  diag::proto::uint_field(proc, process::kPid, static_cast<std::uint64_t>(::getpid()));
  diag::proto::bytes_field(proc, process::kProcessName, process_name());
  diag::proto::bytes_field(desc, descriptor::kProcess, proc);
  std::string pkt;
  diag::proto::bytes_field(pkt, packet::kTrackDescriptor, desc);
  std::lock_guard lock(w->mu_);
  w->append_packet(pkt);
  return w;
}

TraceWriter::TraceWriter(int fd) : fd_(fd) {}

TraceWriter::~TraceWriter() {
  std::lock_guard lock(mu_);
  (void)flush_locked();
  ::close(fd_);
}

void TraceWriter::append_packet(const std::string& body) {
  std::string pkt = body;
  diag::proto::uint_field(pkt, packet::kTrustedPacketSequenceId, kSequenceId);
  if (first_packet_) {
    diag::proto::uint_field(pkt, packet::kSequenceFlags, packet::kIncrementalStateCleared);
    first_packet_ = false;
  }
  diag::proto::bytes_field(buffer_, trace::kPacket, pkt);
  if (buffer_.size() >= kFlushAt) (void)flush_locked();
}

std::uint64_t TraceWriter::thread_track() {
  const auto tid = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  const std::uint64_t track = track_of_thread(tid);
  std::lock_guard lock(mu_);
  if (described_threads_.insert(tid).second) {
    char name[64] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::string th;
    diag::proto::uint_field(th, thread::kPid, static_cast<std::uint64_t>(::getpid()));
    diag::proto::uint_field(th, thread::kTid, tid);
    if (name[0]) diag::proto::bytes_field(th, thread::kThreadName, name);
    std::string desc;
    diag::proto::uint_field(desc, descriptor::kUuid, track);
    diag::proto::uint_field(desc, descriptor::kParentUuid, process_track());
    diag::proto::bytes_field(desc, descriptor::kThread, th);
    std::string pkt;
    diag::proto::bytes_field(pkt, packet::kTrackDescriptor, desc);
    append_packet(pkt);
  }
  return track;
}

void TraceWriter::slice_begin(std::uint64_t track, std::string_view name, std::string_view category,
                              const std::vector<TraceAnnotation>& annotations) {
  std::string pkt;
  diag::proto::uint_field(pkt, packet::kTimestamp, boottime_ns());
  diag::proto::bytes_field(
      pkt, packet::kTrackEvent,
      track_event_body(track_event::kSliceBegin, track, name, category, annotations));
  std::lock_guard lock(mu_);
  append_packet(pkt);
}

void TraceWriter::slice_end(std::uint64_t track) {
  std::string pkt;
  diag::proto::uint_field(pkt, packet::kTimestamp, boottime_ns());
  diag::proto::bytes_field(pkt, packet::kTrackEvent,
                           track_event_body(track_event::kSliceEnd, track, {}, {}, {}));
  std::lock_guard lock(mu_);
  append_packet(pkt);
}

void TraceWriter::instant(std::uint64_t track, std::string_view name, std::string_view category,
                          const std::vector<TraceAnnotation>& annotations) {
  std::string pkt;
  diag::proto::uint_field(pkt, packet::kTimestamp, boottime_ns());
  diag::proto::bytes_field(
      pkt, packet::kTrackEvent,
      track_event_body(track_event::kInstant, track, name, category, annotations));
  std::lock_guard lock(mu_);
  append_packet(pkt);
}

std::expected<void, std::error_code> TraceWriter::flush() {
  std::lock_guard lock(mu_);
  return flush_locked();
}

std::expected<void, std::error_code> TraceWriter::flush_locked() {
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // What could not be written is dropped: a trace must not grow in memory without bound.
      const std::error_code ec(errno, std::system_category());
      buffer_.clear();
      return std::unexpected(ec);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  buffer_.clear();
  return {};
}

}  // namespace ks::diag
