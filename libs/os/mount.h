#pragma once
// Mounting the virtual drive with the system's NFS client, and unmounting it.
//
//   if (auto dir = os::prepare_mount_point("/tmp/kestrelle"); !dir) ...   // dir.error(): why not
//   if (auto m = os::mount_nfs("127.0.0.1", 11111, "/tmp/kestrelle"); !m)
//     log(m.error());   // "could not mount 127.0.0.1:/ at /tmp/kestrelle: mount.nfs: ..."
//
// The mount point lives in a folder anyone may write to, so it is only used when it is a real
// folder of this user: a symbolic link or another user's folder is refused, a missing one (and
// any missing folder above it) is created with mode 0700, and one of ours that is open to others
// is made 0700.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// The options of an NFSv3 mount over TCP of a server that serves MOUNT and NFS on one port:
// "vers=3,proto=tcp,port=P,mountport=P,mountproto=tcp,nolock,soft".
std::string nfs_mount_options(std::uint16_t port);

// Creates the folder (0700, and its missing parents 0700) or checks the one there, making it
// private when it is ours but open to others; the error says why it cannot be used.
std::expected<void, std::string> prepare_mount_point(const std::filesystem::path& dir);

// `mount -t nfs -o OPTIONS HOST:/ DIR`, waited for; the error carries the command's own message.
std::expected<void, std::string> mount_nfs(std::string_view host, std::uint16_t port,
                                           const std::filesystem::path& dir);

// `umount DIR`, waited for; the error carries the command's own message.
std::expected<void, std::string> unmount(const std::filesystem::path& dir);

// Whether something is mounted at `dir` now (read from /proc/self/mountinfo).
bool is_mounted(const std::filesystem::path& dir);

struct CommandOutcome {
  int status = -1;  // exit status; 128 + the signal when one ended it; -1 when it did not start
  std::string err;  // what it wrote to standard error
};

// Runs `argv` (found on PATH) with standard input from /dev/null and standard output discarded,
// and waits for it.
CommandOutcome run_command(const std::vector<std::string>& argv);

}  // namespace os
