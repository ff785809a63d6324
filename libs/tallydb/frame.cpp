/*
 * Writes and reads length-prefixed frames, and decodes log entries from their bodies. The cursor
 * steps through a buffer, handing out views into it rather than copies, and tells a clean end (an
 * empty optional) from a cut frame (an error). The search at the end looks for whole records
 * behind a frame that claims more bytes than there are.
 */
#include "tallydb/frame.h"

#include <unordered_map>
#include <vector>

namespace tallydb {

// The length goes first as eight bytes, highest byte first: a body of 300 bytes is preceded by six
// zero bytes, 0x01 and 0x2c.
void append_framed(Bytes& buffer, ByteView bytes) {
  std::uint64_t n = bytes.size();
  for (int i = 7; i >= 0; --i) buffer.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<ByteView>, DbError> FrameCursor::next_frame() {
  const std::size_t r = remaining();
  if (r == 0) return std::optional<ByteView>{};
  if (r < kFrameHeader) return std::unexpected(DbError{db_error::IncompleteLog{r}});
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kFrameHeader; ++i) n = (n << 8) | in_[pos_ + i];
  // Compares by subtraction, so that a huge length cannot wrap around; the check above keeps r
  // from falling below the header size. On an error the position has not moved.
  if (n > UINT64_MAX - kFrameHeader || r - kFrameHeader < n)
    return std::unexpected(DbError{db_error::IncompleteLog{r}});
  auto body = in_.subspan(pos_ + kFrameHeader, static_cast<std::size_t>(n));
  pos_ += kFrameHeader + static_cast<std::size_t>(n);
  return std::optional<ByteView>{body};
}

std::expected<DecodedEntry, DbError> decode_log_entry(ByteView body) {
  base::codec::VarintReader r(body);
  auto e = base::codec::decode_value<LogEntry>(r);
  if (!e) return std::unexpected(DbError::decode(std::move(e.error())));
  // Leftover bytes are counted, not refused; both callers here treat a count other than zero as
  // failure.
  return DecodedEntry{std::move(*e), r.remaining()};
}

std::expected<std::optional<LogEntry>, DbError> FrameCursor::next_log_entry() {
  const std::size_t start = pos_;
  auto frame = next_frame();
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!*frame) return std::optional<LogEntry>{};
  auto decoded = decode_log_entry(**frame);
  if (!decoded) {
    // next_frame() has already stepped past the frame, so the cursor goes back and position()
    // still names the record that failed.
    pos_ = start;
    return std::unexpected(std::move(decoded.error()));
  }
  if (decoded->unused != 0) {
    pos_ = start;
    return std::unexpected(DbError{db_error::TrailingBytes{decoded->unused}});
  }
  return std::optional<LogEntry>{std::move(decoded->entry)};
}

namespace {

struct FrameAtOffset {
  LogEntry entry;
  std::size_t next = 0;
};

// The whole frame at `k` holding exactly one LogEntry, if there is one.
std::optional<FrameAtOffset> log_frame_at(ByteView bytes, std::size_t k) {
  const std::size_t r = bytes.size() - k;
  if (r < kFrameHeader) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kFrameHeader; ++i) n = (n << 8) | bytes[k + i];
  if (n > r - kFrameHeader) return std::nullopt;
  auto decoded = decode_log_entry(bytes.subspan(k + kFrameHeader, static_cast<std::size_t>(n)));
  if (!decoded || decoded->unused != 0) return std::nullopt;
  return FrameAtOffset{std::move(decoded->entry), k + kFrameHeader + static_cast<std::size_t>(n)};
}

}  // namespace

std::optional<std::size_t> find_records_after_short_frame(ByteView tail, std::uint64_t seq) {
  // Whether the frames from an offset run exactly to the end; each offset is walked once.
  std::unordered_map<std::size_t, bool> runs_to_end;
  // Offsets visited by the current walk, which all share its outcome because each leads to the
  // next. If 40 leads to 90 and no record starts at 90, both are marked false, and a later walk
  // that reaches 90 stops there.
  std::vector<std::size_t> walked;
  auto chain_reaches_end = [&](std::size_t k) {
    walked.clear();
    bool ok = false;
    for (std::size_t j = k;;) {
      if (j == tail.size()) {
        ok = true;
        break;
      }
      if (auto known = runs_to_end.find(j); known != runs_to_end.end()) {
        ok = known->second;
        break;
      }
      walked.push_back(j);
      auto frame = log_frame_at(tail, j);
      if (!frame) break;
      j = frame->next;
    }
    for (std::size_t j : walked) runs_to_end[j] = ok;
    return ok;
  };
  // Offset 0 is not tried, and the bound leaves room for at least one body byte.
  for (std::size_t k = 1; k + kFrameHeader < tail.size(); ++k) {
    auto frame = log_frame_at(tail, k);
    if (!frame) continue;
    // An Events record numbered `seq` or lower does not count as a find; entries of other kinds
    // carry no such test.
    if (const auto* ev = std::get_if<EventsEntry>(&frame->entry); ev && ev->seq_no <= seq) continue;
    if (chain_reaches_end(k)) return k;
  }
  return std::nullopt;
}

}  // namespace tallydb
