/*
 * Cuts an encoded body into views over one shared buffer; the by-value entry point wraps its bytes
 * in a shared pointer and leaves the split to the other function.
 */
#include "ks/net/request_body.h"

#include <algorithm>
#include <utility>

namespace ks::net {

RequestBody into_request_body(base::Bytes bytes, std::size_t threshold, std::size_t chunk_size) {
  return request_body_over(std::make_shared<const base::Bytes>(std::move(bytes)), threshold,
                           chunk_size);
}

RequestBody request_body_over(std::shared_ptr<const base::Bytes> buffer, std::size_t threshold,
                              std::size_t chunk_size) {
  RequestBody body;
  const std::size_t n = buffer->size();
  const base::ByteView all(*buffer);
  if (n < threshold) {
    if (n > 0) body.chunks_.push_back(all);
  } else {
    body.streamed_ = true;
    // Rounded up: 17 bytes in views of 4 reserve 4 + 1 = 5.
    body.chunks_.reserve(n / chunk_size + (n % chunk_size != 0 ? 1 : 0));
    for (std::size_t at = 0; at < n; at += chunk_size) {
      body.chunks_.push_back(all.subspan(at, std::min(chunk_size, n - at)));
    }
  }
  // Hands over the pointer only, so the views above stay valid.
  body.buffer_ = std::move(buffer);
  return body;
}

}  // namespace ks::net
