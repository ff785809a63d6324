#pragma once
// "sync.lock" in the data directory: at most one synchronisation per data directory at a time.
// The lock is an flock on an open file description of its own, so it excludes another process,
// another core handle of this process and even a second open of this handle alike; nobody waits
// for it. The file is created empty and never read, written, truncated or removed; closing the
// descriptor (or the end of the process) releases the lock.
//
//   auto lock = lock_sync_file(core);     // AlreadySyncing while someone else syncs
//   if (!lock) return std::unexpected(std::move(lock.error()));
//   ...                                   // *lock is empty when the handle has no lock path
#include <optional>
#include <string>

#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
}

namespace ks::sync {

// The held lock: the open descriptor whose lifetime is the lock's.
class SyncLockFile {
 public:
  explicit SyncLockFile(int fd) : fd_(fd) {}
  SyncLockFile(SyncLockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SyncLockFile& operator=(SyncLockFile&&) = delete;
  SyncLockFile(const SyncLockFile&) = delete;
  ~SyncLockFile();

 private:
  int fd_;
};

// Nothing when the handle holds no lock-file path. AlreadySyncing when another open description
// holds the lock; an open or lock failure is the converted I/O error. Never waits.
Result<std::optional<SyncLockFile>> lock_sync_file(const core::Ks& ks);
Result<std::optional<SyncLockFile>> lock_sync_file(const std::optional<std::string>& path);

}  // namespace ks::sync
