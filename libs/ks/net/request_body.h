#pragma once
// The encoded request body on its way to the transport, never copied: one shared buffer, and
// for very large bodies a list of fixed-size views into that same buffer, so the transport can
// hand the bytes over piece by piece.
//
//   RequestBody b = into_request_body(std::move(encoded));
//   for (ByteView chunk : b.chunks()) ...   // one chunk below 1 GiB, 4 MiB chunks above
#include <cstddef>
#include <memory>
#include <vector>

#include "base/bytes.h"

namespace ks::net {

inline constexpr std::size_t kStreamedBodyThreshold = std::size_t{1} << 30;
inline constexpr std::size_t kBodyChunkSize = std::size_t{4} << 20;

class RequestBody {
 public:
  RequestBody() = default;

  std::size_t size() const { return buffer_ ? buffer_->size() : 0; }
  bool streamed() const { return streamed_; }
  // A single body is one chunk (none when empty); a streamed one its views in order.
  const std::vector<base::ByteView>& chunks() const { return chunks_; }
  // All bytes as one view, whatever the form.
  base::ByteView bytes() const { return buffer_ ? base::ByteView(*buffer_) : base::ByteView(); }

 private:
  friend RequestBody request_body_over(std::shared_ptr<const base::Bytes> buffer,
                                       std::size_t threshold, std::size_t chunk_size);
  std::shared_ptr<const base::Bytes> buffer_;
  std::vector<base::ByteView> chunks_;
  bool streamed_ = false;
};

// Takes the bytes over. Bodies of `threshold` bytes or more are streamed in `chunk_size` views
// (the last holds the remainder); smaller ones go as a single body.
RequestBody into_request_body(base::Bytes bytes, std::size_t threshold = kStreamedBodyThreshold,
                              std::size_t chunk_size = kBodyChunkSize);
// The same over bytes held elsewhere: a caller that reads its body again after the exchange
// hands a pointer that does not own them, and keeps them alive until the transport returns.
RequestBody request_body_over(std::shared_ptr<const base::Bytes> buffer,
                              std::size_t threshold = kStreamedBodyThreshold,
                              std::size_t chunk_size = kBodyChunkSize);

}  // namespace ks::net
