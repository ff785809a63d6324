#pragma once
// The running drive: its own core on the drive's data directory, a first sync, the file cache,
// the sync loop, the sync progress printer and the cache refresh, the NFS server, the mount, and
// the stop on SIGINT, SIGTERM or SIGHUP (unmount when mounted, store what was written, a last sync).
//
//   auto stop = os::StopSignals::install_handlers();
//   drive::DriveSettings s = drive::DriveSettings::from_environment();
//   auto lock = drive::DriveLock::take(s.config.writeable_path);   // one drive per data directory
//   auto status = drive::start_drive(s, *lock, **stop, runtime);   // returns once stopped
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "ks/core/config.h"
#include "ks/runtime/runtime.h"
#include "os/signals.h"

namespace drive {

inline constexpr std::uint16_t kDefaultDrivePort = 11111;
inline constexpr std::string_view kDefaultMountPoint = "/tmp/kestrelle";
inline constexpr std::string_view kDriveClientName = "ks-fs";

struct DriveSettings {
  ks::core::Config config;  // the drive core's configuration
  std::string host = "127.0.0.1";
  std::uint16_t port = kDefaultDrivePort;
  std::filesystem::path mount_point = std::string(kDefaultMountPoint);
  std::chrono::milliseconds sync_period = std::chrono::seconds(30);

  // The drive's configuration (client "ks-fs" on the data directory of the client "drive"),
  // with the port and the mount point from KESTRELLE_DRIVE_PORT and KESTRELLE_DRIVE_MOUNT when
  // they are set. The error names a setting that is not usable.
  static std::expected<DriveSettings, std::string> from_environment();
};

// A fatal failure of the drive: the sentence for the user.
struct DriveFailure {
  std::string message;
};

inline constexpr std::string_view kDriveLockFileName = "drive.lock";

// One drive at a time on a data directory: two would restore the same journal, append to it
// and empty it under each other, and serve one tree with two caches. The hold is an flock on
// "drive.lock" in the data directory through an open file description of its own (so it
// excludes a second take in this process too), released when the holder ends, however it ends.
class DriveLock {
 public:
  // Takes the hold without waiting. The error is the sentence for the user: "the drive is
  // already running on {data_dir}" while another drive holds it.
  static std::expected<DriveLock, std::string> take(const std::filesystem::path& data_dir);
  DriveLock(DriveLock&& o) noexcept : fd_(o.fd_), data_dir_(std::move(o.data_dir_)) { o.fd_ = -1; }
  DriveLock& operator=(DriveLock&&) = delete;
  DriveLock(const DriveLock&) = delete;
  ~DriveLock();

  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  DriveLock(int fd, std::filesystem::path data_dir) : fd_(fd), data_dir_(std::move(data_dir)) {}
  int fd_;
  std::filesystem::path data_dir_;
};

// Runs the drive until `stop` reports a signal and the stop is done: success then. `lock` is
// the hold on the data directory of `settings`. In the data directory it keeps "drive-handles"
// (the generation of its file handles, so that they outlive a restart) and "drive-journal"
// (what clients wrote and the drive has not stored yet, restored before the first sync when the
// drive did not stop cleanly). A failure before serving (the core, the first sync, the cache,
// the port) ends it with the reason; a failed mount is logged and the drive serves on.
std::expected<void, DriveFailure> start_drive(const DriveSettings& settings, const DriveLock& lock,
                                              os::StopSignals& stop,
                                              ks::runtime::Runtime& runtime);

}  // namespace drive
