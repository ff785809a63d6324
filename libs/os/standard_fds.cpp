#include "os/standard_fds.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace os {

void reserve_standard_fds() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so the lowest free descriptor is this one.
    // Standard output is kept unwritable: see the header.
    const int got = ::open("/dev/null", (fd == 2 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (got < 0) ::_exit(127);
    ::fcntl(got, F_SETFD, 0);
    if (got != fd) {
      if (::dup2(got, fd) < 0) ::_exit(127);
      ::close(got);
    }
  }
}

}  // namespace os
