#include "drive/nfs/record.h"

#include <algorithm>

namespace drive::nfs {

bool RecordAssembler::feed(base::ByteView bytes) {
  if (failed_) return false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (!in_fragment_) {
      const auto n = std::min(bytes.size() - pos, 4 - header_have_);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, header_ + header_have_);
      header_have_ += n;
      pos += n;
      if (header_have_ < 4) break;
      header_have_ = 0;
      const std::uint32_t h = (std::uint32_t{header_[0]} << 24) |
                              (std::uint32_t{header_[1]} << 16) |
                              (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
      last_fragment_ = (h >> 31) != 0;
      fragment_left_ = h & 0x7fffffffu;
      // The bound covers the whole record, so a peer cannot grow one without limit through
      // many small fragments either.
      if (fragment_left_ > max_ - record_.size()) {
        failed_ = true;
        record_.clear();
        return false;
      }
      in_fragment_ = true;
      // A record starts in the memory of one already handled, when there is one: the length
      // announced is not trusted to size an allocation before its bytes are here.
      if (record_.empty() && spare_.capacity() > record_.capacity()) {
        record_.swap(spare_);
        record_.clear();
      }
    }
    const auto n = std::min(bytes.size() - pos, fragment_left_);
    record_.insert(record_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                   bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    fragment_left_ -= n;
    if (fragment_left_ == 0) {
      in_fragment_ = false;
      if (last_fragment_) {
        ready_.push_back(std::move(record_));
        record_ = {};
      }
    }
  }
  return true;
}

void RecordAssembler::recycle(base::Bytes&& done) {
  if (done.capacity() > spare_.capacity()) {
    spare_ = std::move(done);
    spare_.clear();
  }
}

std::optional<base::Bytes> RecordAssembler::next() {
  if (ready_.empty()) return std::nullopt;
  auto out = std::move(ready_.front());
  ready_.pop_front();
  return out;
}

base::Bytes frame_record(base::ByteView payload) {
  base::Bytes out;
  out.reserve(payload.size() + 4);
  const auto h = static_cast<std::uint32_t>(payload.size()) | 0x80000000u;
  out.push_back(static_cast<std::uint8_t>(h >> 24));
  out.push_back(static_cast<std::uint8_t>(h >> 16));
  out.push_back(static_cast<std::uint8_t>(h >> 8));
  out.push_back(static_cast<std::uint8_t>(h));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace drive::nfs
