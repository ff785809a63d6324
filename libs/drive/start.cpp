#include "drive/start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include "base/debug.h"
#include "drive/drive.h"
#include "drive/journal.h"
#include "drive/nfs/handle.h"
#include "drive/logger.h"
#include "drive/nfs/server.h"
#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/core/logging_init.h"
#include "ks/service/files.h"
#include "ks/sync/push.h"
#include "os/mount.h"

namespace drive {

namespace {

using ks::diag::Level;

// Ends the drive's tasks together: each waits on it instead of sleeping.
class DriveStopFlag {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // True when stopped within `d`.
  bool wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

constexpr auto kDriveRecvTick = std::chrono::milliseconds(250);

// Every sync's progress, at DEBUG.
void print_sync_status(ks::core::EventReceiver rx, DriveStopFlag& stop) {
  while (!stop.is_set()) {
    auto ev = rx.recv_for(kDriveRecvTick);
    if (!ev) {
      if (ev.error().is_closed()) return;
      continue;  // nothing yet, or missed events: the next ones still count
    }
    if (const auto* s = std::get_if<ks::core::core_event::Sync>(&*ev)) {
      DRIVE_LOG(Level::Debug, kDriveTarget, "syncing: " + base::debug_string(s->increment));
    }
  }
}

// The cache in step with what sync and other processes change.
void refresh_cache_on_events(ks::core::EventReceiver rx, Drive& drive, DriveStopFlag& stop) {
  while (!stop.is_set()) {
    auto ev = rx.recv_for(kDriveRecvTick);
    if (!ev) {
      if (ev.error().is_closed()) return;
      // Events were missed: whatever they said, a rebuild takes it in.
      if (ev.error().is_lagged()) (void)drive.prepare_cache();
      continue;
    }
    drive.on_event(*ev);
  }
}

// The documents the syncs leave on this device because the server would not take them (made
// so large by another program on the same data): said when their number changes.
void warn_too_large(const ks::core::Ks& core, std::size_t& said) {
  const std::size_t n = ks::sync::too_large_documents(core);
  if (n != said && n != 0) {
    DRIVE_LOG(Level::Warn, kDriveTarget, ks::sync::too_large_documents_summary(core));
  }
  said = n;
}

// A sync a period after the last one ended, with what clients wrote stored first.
void sync_loop(Drive& drive, std::chrono::milliseconds period, DriveStopFlag& stop,
               std::size_t too_large) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  while (true) {
    DRIVE_LOG(Level::Info, kDriveTarget, "will sync in " + std::to_string(secs) + " seconds");
    if (stop.wait_for(period)) return;
    DRIVE_LOG(Level::Info, kDriveTarget, "syncing");
    (void)drive.flush_all();
    if (ks::log_and_ignore(ks::unexpected_error(drive.core().sync())))
      warn_too_large(drive.core(), too_large);
  }
}

// The generation of the drive's handles, kept in its data directory, so that a client's handles
// stay good when the drive restarts on the same data (it then sends again what the drive had not
// stored, having seen a new write verifier). A new data directory starts a later generation,
// which makes the handles of an older one stale.
std::expected<std::uint64_t, std::string> kept_handle_generation(const std::filesystem::path& dir) {
  const auto path = dir / "drive-handles";
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    char buf[32] = {};
    const auto n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    std::uint64_t g = 0;
    if (n > 0) {
      const auto* end = buf + n;
      while (end > buf && (end[-1] == '\n' || end[-1] == ' ')) --end;
      auto [p, ec] = std::from_chars(buf, end, g);
      if (ec == std::errc() && p == end && g > 0) return g;
    }
    DRIVE_LOG(Level::Warn, kDriveTarget, "the drive's handle generation is unreadable; a new one");
  } else if (errno != ENOENT) {
    return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
  }
  const auto g = nfs::new_generation();
  const auto text = std::to_string(g) + "\n";
  const auto tmp = dir / "drive-handles.tmp";
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected("cannot write " + tmp.string() + ": " + std::strerror(errno));
  const bool ok = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fsync(out) == 0;
  ::close(out);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  if (const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return g;
}

std::optional<std::uint16_t> drive_port_from(std::string_view text) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::expected<DriveLock, std::string> DriveLock::take(const std::filesystem::path& data_dir) {
  const auto path = data_dir / std::string(kDriveLockFileName);
  // Close-on-exec: the mount command must not keep the hold alive after the drive has ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  DriveLock lock(fd, data_dir);
  // A non-blocking flock is only interrupted by a signal arriving during the call itself.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected("the drive is already running on " + data_dir.string());
    break;
  }
  return std::unexpected("cannot lock " + path.string() + ": " + std::strerror(errno));
}

DriveLock::~DriveLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<DriveSettings, std::string> DriveSettings::from_environment() {
  DriveSettings s;
  auto dir = ks::core::find_data_dir("drive", ks::core::DataDirEnv::from_process());
  if (!dir) return std::unexpected(std::string("no location for kestrelle to initialize"));
  s.config.client_name = std::string(kDriveClientName);
  s.config.os_version = ks::core::os_info_string();
  s.config.writeable_path = *dir;
  s.config.background_work = false;
  s.config.logs = false;
  s.config.stdout_logs = false;
  s.config.colored_logs = false;
  s.config.client_type = ks::core::ClientType::Cli;
  if (const char* port = std::getenv("KESTRELLE_DRIVE_PORT"); port != nullptr && *port) {
    auto p = drive_port_from(port);
    if (!p) return std::unexpected("KESTRELLE_DRIVE_PORT is not a port number: " + std::string(port));
    s.port = *p;
  }
  if (const char* mp = std::getenv("KESTRELLE_DRIVE_MOUNT"); mp != nullptr && *mp) {
    s.mount_point = mp;
  }
  return s;
}

std::expected<void, DriveFailure> start_drive(const DriveSettings& settings, const DriveLock& lock,
                                              os::StopSignals& stop,
                                              ks::runtime::Runtime& runtime) {
  if (lock.data_dir() != std::filesystem::path(settings.config.writeable_path)) {
    return std::unexpected(DriveFailure{"the drive holds " + lock.data_dir().string() +
                                        " but was asked to run on " +
                                        settings.config.writeable_path});
  }
  if (auto logger = drive_logger_init(); !logger) {
    return std::unexpected(DriveFailure{"cannot start the drive's log: " + logger.error()});
  }
  ks::core::LoggingConfig lc;
  lc.client_name = settings.config.client_name;
  lc.build_info = settings.config.build_info;
  lc.os_version = settings.config.os_version;
  lc.ks_version = settings.config.ks_version;
  lc.ks_commit = settings.config.ks_commit;
  lc.writeable_path = settings.config.writeable_path;
  ks::core::log_startup(lc);

  auto core = ks::start::init(settings.config, runtime);
  if (!core) return std::unexpected(DriveFailure{core.error().kind().user_text()});

  const auto data_dir = std::filesystem::path(settings.config.writeable_path);
  auto generation = kept_handle_generation(data_dir);
  if (!generation) return std::unexpected(DriveFailure{generation.error()});
  const auto journal_path = data_dir / std::string(kJournalFileName);
  {
    // What clients wrote before the drive last stopped without storing it comes back first, so
    // that the first sync sends it.
    auto key = journal_key(*core);
    if (!key) return std::unexpected(DriveFailure{"cannot read the account's key: " + key.error()});
    // Damage and writes left for a later start are the user's to know of, not only the log's.
    auto restored = restore_written_files(*core, journal_path, *key, [](const std::string& text) {
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
    });
    if (!restored) return std::unexpected(DriveFailure{restored.error()});
  }

  DriveStopFlag stopping;
  std::vector<std::future<void>> tasks;
  auto end_tasks = [&] {
    stopping.set();
    for (auto& t : tasks) t.wait();
    tasks.clear();
  };

  tasks.push_back(runtime.spawn_blocking(
      [rx = ks::core::subscribe(core->events), &stopping]() mutable {
        print_sync_status(std::move(rx), stopping);
      }));

  // The root is read once the first sync is done, so that a drive whose data has no root yet
  // still gets the one the server holds.
  if (auto first = core->sync(); !first) {
    end_tasks();
    return std::unexpected(
        DriveFailure{"the drive's first sync failed: " + first.error().kind().user_text()});
  }
  std::size_t too_large = 0;
  warn_too_large(*core, too_large);
  base::Uuid root_id{};
  if (auto root = ks::service::root(*core)) {
    root_id = root->id;
  } else {
    DRIVE_LOG(Level::Warn, kDriveTarget, "no root folder: the drive shows nothing");
  }

  DriveOptions options;
  options.journal = journal_path;
  auto drive = std::make_shared<Drive>(*core, root_id, options);
  if (auto ready = drive->prepare_cache(); !ready) {
    end_tasks();
    return std::unexpected(
        DriveFailure{"the drive could not list the files: " + ready.error().kind().user_text()});
  }

  DRIVE_LOG(Level::Info, kDriveTarget, "registering sig handler");
  tasks.push_back(runtime.spawn_blocking([&stopping, drive, period = settings.sync_period,
                                          too_large] {
    sync_loop(*drive, period, stopping, too_large);
  }));
  tasks.push_back(runtime.spawn_blocking(
      [rx = ks::core::subscribe(core->events), drive, &stopping]() mutable {
        refresh_cache_on_events(std::move(rx), *drive, stopping);
      }));

  DRIVE_LOG(Level::Info, kDriveTarget, "creating server");
  const auto address = settings.host + ":" + std::to_string(settings.port);
  nfs::ServerOptions server_options;
  server_options.generation = *generation;
  auto server = nfs::Server::bind(address, drive, server_options);
  if (!server) {
    end_tasks();
    return std::unexpected(
        DriveFailure{"could not serve the drive on " + address + ": " + server.error().message});
  }
  std::atomic<bool> serve_ended = false;
  std::string serve_error;
  // Accepting starts before the mount, whose command needs the server to answer.
  auto serving = runtime.spawn_blocking([&] {
    auto r = (*server)->serve();
    if (!r) serve_error = r.error().message;
    serve_ended = true;
  });

  DRIVE_LOG(Level::Info, kDriveTarget, "mounting");
  bool mounted = false;
  if (auto point = os::prepare_mount_point(settings.mount_point); !point) {
    DRIVE_LOG(Level::Error, kMountTarget, "not mounting: " + point.error());
  } else if (auto m = os::mount_nfs(settings.host, (*server)->port(), settings.mount_point); !m) {
    DRIVE_LOG(Level::Error, kMountTarget, m.error());
  } else {
    mounted = true;
  }
  DRIVE_LOG(Level::Info, kDriveTarget, "ready");

  std::optional<DriveFailure> failure;
  while (true) {
    if (serve_ended) {
      failure = DriveFailure{"the drive stopped serving: " + serve_error};
      break;
    }
    auto sig = stop.wait(std::chrono::milliseconds(500));
    if (!sig) continue;
    DRIVE_LOG(Level::Info, kDriveTarget, "stopping");
    if (mounted && os::is_mounted(settings.mount_point)) {
      // Each stop request tries again: the unmount succeeds once nothing uses the drive.
      if (auto u = os::unmount(settings.mount_point); !u) {
        DRIVE_LOG(Level::Error, kMountTarget, u.error());
        continue;
      }
      DRIVE_LOG(Level::Info, kMountTarget, "unmounted");
    }
    break;
  }

  (*server)->stop();
  serving.wait();
  end_tasks();
  if (auto stored = drive->flush_all(); !stored) {
    DRIVE_LOG(Level::Error, kDriveTarget, "could not store every written file");
  }
  if (!failure) {
    DRIVE_LOG(Level::Info, kDriveTarget, "syncing");
    if (auto last = core->sync(); !last) {
      DRIVE_LOG(Level::Error, kDriveTarget,
                "could not sync before stopping (the changes are kept and sync next time): " +
                    last.error().kind().user_text());
    }
  }
  server->reset();
  drive.reset();
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace drive
