#pragma once
// Frames and the records of the log. Every stored unit is a frame: an 8-byte big-endian length,
// then that many bytes in the variable-width encoding. A log file is a run of framed LogEntry
// records; an Events payload a run of framed Event records; a list or lookup table's Event
// payload a run of framed Diff records. Reading never copies: records, events and diffs are
// views into the bytes read until a table decodes its own values.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/bytes.h"
#include "base/codec/varint.h"
#include "base/reflect.h"
#include "tallydb/error.h"

namespace tallydb {

using base::Bytes;
using base::ByteView;

inline constexpr std::size_t kFrameHeader = 8;

// ---- LogEntry ---------------------------------------------------------------------------------

struct EventsEntry {
  std::uint64_t seq_no = 0;
  ByteView payload;
  static constexpr std::string_view kName = "Events";
  static constexpr auto fields() {
    return std::tuple{base::field("seq_no", &EventsEntry::seq_no),
                      base::field("payload", &EventsEntry::payload)};
  }
};
// Marks a log superseded by a higher-numbered one. Never written here, only read.
struct RotatedEntry {
  static constexpr std::string_view kName = "Rotated";
  static constexpr auto fields() { return std::tuple{}; }
};
using LogEntry = std::variant<EventsEntry, RotatedEntry>;

// One table's change inside an Events payload.
struct Event {
  std::uint64_t table_id = 0;
  std::optional<std::uint64_t> last_modified;
  ByteView payload;
  static constexpr std::string_view kName = "Event";
  static constexpr auto fields() {
    return std::tuple{base::field("table_id", &Event::table_id),
                      base::field("last_modified", &Event::last_modified),
                      base::field("payload", &Event::payload)};
  }
};

// ---- Writing ----------------------------------------------------------------------------------

// Appends an 8-byte placeholder, lets `encode` write the body behind it and patches the
// placeholder with the number of bytes written: one pass, nothing measured in advance.
template <class Fn>
void write_frame(Bytes& buffer, Fn&& encode) {
  const std::size_t p = buffer.size();
  buffer.resize(p + kFrameHeader);
  base::codec::VarintWriter w(buffer);
  encode(w);
  std::uint64_t n = w.bytes_written();
  for (int i = 7; i >= 0; --i) {
    buffer[p + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
}

// The frame of bytes that are already encoded.
void append_framed(Bytes& buffer, ByteView bytes);

template <class T>
void encode_framed(Bytes& buffer, const T& value) {
  write_frame(buffer, [&](base::codec::VarintWriter& w) { base::codec::encode_value(w, value); });
}

// The variable-width form cannot fail in memory, so these return nothing; the Encode variant of
// DbError is kept for value types whose hooks might one day refuse.
inline void encode_framed_entry(Bytes& buffer, const LogEntry& entry) {
  encode_framed(buffer, entry);
}
inline void encode_framed_event(Bytes& buffer, const Event& event) {
  encode_framed(buffer, event);
}

// ---- Reading ----------------------------------------------------------------------------------

// Reads frames front to back from a borrowed slice.
class FrameCursor {
 public:
  explicit FrameCursor(ByteView in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

  // Nothing when no bytes remain; the next body; or IncompleteLog with every byte from the
  // start of the short frame to the end of the input.
  std::expected<std::optional<ByteView>, DbError> next_frame();

  // The next record, its frame required to hold exactly one LogEntry. A body that does not
  // decode or has bytes over leaves the cursor where it was.
  std::expected<std::optional<LogEntry>, DbError> next_log_entry();

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

// Decodes a value that must fill `body` exactly: Decode, or TrailingBytes with the bytes left.
template <class T>
std::expected<T, DbError> decode_exact(ByteView body) {
  base::codec::VarintReader r(body);
  auto v = base::codec::decode_value<T>(r);
  if (!v) return std::unexpected(DbError::decode(std::move(v.error())));
  if (!r.at_end()) return std::unexpected(DbError{db_error::TrailingBytes{r.remaining()}});
  return std::move(*v);
}

// One LogEntry from the start of a body, and the number of body bytes it did not use.
struct DecodedEntry {
  LogEntry entry;
  std::size_t unused = 0;
};
std::expected<DecodedEntry, DbError> decode_log_entry(ByteView body);

// `tail` starts with a frame that runs past its end. An append cut short leaves only a prefix of
// its one record there; a damaged length or a misread frame leaves whole records behind it. The
// offset within `tail` of the first record from which frames run exactly to the end, each holding
// one LogEntry, the first being the Rotated marker or an Events record numbered above `seq`;
// nothing when there is no such offset (a torn tail).
std::optional<std::size_t> find_records_after_short_frame(ByteView tail, std::uint64_t seq);

}  // namespace tallydb
