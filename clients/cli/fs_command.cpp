// kestrelle fs: the account gate, the warning and the consent, the copy of the command line's
// data for the drive, and then the drive itself until SIGINT, SIGTERM or SIGHUP.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "cli/commands.h"
#include "cli/fs_copy.h"
#include "cli/frame.h"
#include "cli/input.h"
#include "drive/start.h"
#include "ks/core/config.h"
#include "os/random.h"
#include "os/signals.h"
#include "ks/start/start.h"

namespace kestrelle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFsWarning =
    "ks-fs is in it's early stages, please expect bugs and report them. macOS is 8/10 stable,\n"
    "linux is 7/10 stable, and windows is largely untested at the moment.\n"
    "\n"
    "This version will cp your your CLI's data directory and create a dedicated one for ks-fs. "
    "Future\n"
    "iterations will be more tightly integrated into host programs. ks-fs will sync changes to "
    "our server\n"
    "on startup and then every 30 seconds.\n"
    "\n"
    "This command will not return and print out logs from the NFS server. Once the server starts "
    "it will\n"
    "mount a virtual file system to /tmp/kestrelle. Ctrl-C'ing this process will shut down the "
    "server and\n"
    "unmount the file system. Each Ctrl-C will attempt to unmount, you must close all apps that "
    "are using\n"
    "the mount before an unmount will succeed.\n"
    "\n"
    "Programs that depend on file watching for updates may not see the latest changes from "
    "syncs. See #2783\n"
    "for more info.\n"
    "\n"
    "Press Y to proceed.\n";

CommandResult confirm_drive_start() {
  auto line = read_stdin_line(kFsWarning);
  if (!line) return std::unexpected(line.error());
  std::erase(*line, '\n');
  if (*line != "y" && *line != "Y") return fail("Aborted.");
  return {};
}

CommandResult copy_cli_data_to_drive(const std::string& source) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return fail("failed to copy cli -> drive: HOME is not set, so the drive's data has no place");
  }
  const std::string dest = std::string(home) + "/.kestrelle/drive";
  if (auto copied = copy_data_dir(source, dest); !copied) {
    return fail("failed to copy cli -> drive: " + copied.error());
  }
  return {};
}

}  // namespace

CommandResult cmd_fs(Runtime& rt) {
  {
    // The command line's core only checks for an account, and without logging of its own: the
    // drive's log is the process's log.
    auto config = ks::core::client_config("cli");
    config.logs = false;
    auto core = or_cli_error(ks::start::init(config, rt));
    if (!core) return std::unexpected(core.error());
    if (auto gate = require_account(*core); !gate) return gate;
  }
  if (auto ok = confirm_drive_start(); !ok) return ok;

  auto settings = drive::DriveSettings::from_environment();
  if (!settings) return fail(settings.error());
  const std::filesystem::path drive_dir = settings->config.writeable_path;
  std::optional<drive::DriveLock> lock;
  auto hold = [&]() -> CommandResult {
    auto taken = drive::DriveLock::take(drive_dir);
    if (!taken) return fail(taken.error());
    lock.emplace(std::move(*taken));
    return {};
  };
  const auto source = ks::core::find_data_dir("cli", ks::core::DataDirEnv::from_process());
  if (!source) return fail("failed to copy cli -> drive: no location for kestrelle to initialize");
  // With KESTRELLE_PATH set the drive runs on the command line's own data directory, and a copy
  // (the account's key among it) would only be left behind, unused, at every start.
  if (fs::path(*source) != drive_dir) {
    // A drive already running there is refused before anything is copied for it.
    std::error_code ec;
    if (fs::is_directory(drive_dir, ec))
      if (auto held = hold(); !held) return held;
    if (auto copied = copy_cli_data_to_drive(*source); !copied) return copied;
  }
  if (!lock)
    if (auto held = hold(); !held) return held;

  auto stop = os::StopSignals::install_handlers();
  if (!stop) return fail("cannot start the drive: " + stop.error());
  auto ran = drive::start_drive(*settings, *lock, **stop, rt);
  if (!ran) return fail(ran.error().message);
  return {};
}

}  // namespace kestrelle
