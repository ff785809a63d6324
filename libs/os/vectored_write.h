#pragma once
// Writing several buffers with one call that may take fewer bytes than asked (writev, sendmsg):
// the parts left are advanced past what went, and the call is made again until none is left.
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>

namespace os {

// `write_some(parts, count)` writes from the first `count` parts and returns the bytes it took,
// or -1 with errno set. Interrupted calls are made again; an error, or a call that takes nothing,
// ends it. Whether every byte was written. `parts` is changed.
template <class WriteSome>
bool write_all_parts(std::span<iovec> parts, WriteSome&& write_some) {
  std::size_t first = 0;
  while (true) {
    while (first < parts.size() && parts[first].iov_len == 0) ++first;
    if (first == parts.size()) return true;
    const ssize_t n = write_some(parts.data() + first, parts.size() - first);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto done = static_cast<std::size_t>(n);
    while (first < parts.size() && done >= parts[first].iov_len) {
      done -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
}

}  // namespace os
