#include "ks/sync/sync_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "ks/core/ks.h"

namespace ks::sync {

SyncLockFile::~SyncLockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<SyncLockFile>> lock_sync_file(const std::optional<std::string>& path) {
  if (!path) return std::optional<SyncLockFile>{};
  // Close-on-exec: an editor or mount helper started during a sync must not keep the lock alive.
  const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(ks_err_from_errno(errno));
  SyncLockFile file(fd);
  // A non-blocking flock is only interrupted by a signal arriving during the call itself.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<SyncLockFile>(std::move(file));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail(KsErrKind::AlreadySyncing);
    break;
  }
  return std::unexpected(ks_err_from_errno(errno));
}

Result<std::optional<SyncLockFile>> lock_sync_file(const core::Ks& ks) {
  return lock_sync_file(ks.sync_lock_path);
}

}  // namespace ks::sync
