#include "os/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace os {

void secure_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Nothing can go on without it; the system's own error is the message.
      int e = errno;
      std::fprintf(stderr, "Error: %s (os error %d)\n", std::strerror(e), e);
      std::abort();
    }
    // Large requests may come back short; keep asking for the rest.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace os
