#include "tallydb/frame.h"

namespace tallydb {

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
  return DecodedEntry{std::move(*e), r.remaining()};
}

std::expected<std::optional<LogEntry>, DbError> FrameCursor::next_log_entry() {
  const std::size_t start = pos_;
  auto frame = next_frame();
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!*frame) return std::optional<LogEntry>{};
  auto decoded = decode_log_entry(**frame);
  if (!decoded) {
    pos_ = start;
    return std::unexpected(std::move(decoded.error()));
  }
  if (decoded->unused != 0) {
    pos_ = start;
    return std::unexpected(DbError{db_error::TrailingBytes{decoded->unused}});
  }
  return std::optional<LogEntry>{std::move(decoded->entry)};
}

}  // namespace tallydb
