#pragma once
// Record marking over TCP: each RPC message travels as one or more fragments, each headed by four
// bytes whose top bit marks the last fragment and whose low 31 bits give its length.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/bytes.h"

namespace drive::nfs {

// The largest record we accept: a WRITE of the largest size we advertise, with room for its
// header and credentials.
inline constexpr std::size_t kMaxRecordSize = (std::size_t{1} << 20) + 4096;

// Turns the bytes of a stream, as they arrive in reads of any size, into whole records.
class RecordAssembler {
 public:
  explicit RecordAssembler(std::size_t max_record = kMaxRecordSize) : max_(max_record) {}

  // Takes the next bytes of the stream. False once the stream announced a record larger than
  // the bound: the peer is not one we can serve, and the connection should close. Records
  // completed before that point are still returned by next().
  bool feed(base::ByteView bytes);
  // The oldest whole record not yet taken.
  std::optional<base::Bytes> next();
  // Hands back a record taken and done with: its memory takes the next record, so that a
  // stream of megabyte WRITEs does not map and fault in a fresh megabyte for each.
  void recycle(base::Bytes&& done);
  // Whether bytes of a record not yet complete have arrived.
  bool mid_record() const { return header_have_ > 0 || in_fragment_ || !record_.empty(); }

 private:
  std::size_t max_;
  bool failed_ = false;
  std::uint8_t header_[4] = {};
  std::size_t header_have_ = 0;
  std::size_t fragment_left_ = 0;
  bool last_fragment_ = false;
  bool in_fragment_ = false;
  base::Bytes record_;
  base::Bytes spare_;
  std::deque<base::Bytes> ready_;
};

// One record as a single last fragment.
base::Bytes frame_record(base::ByteView payload);

}  // namespace drive::nfs
