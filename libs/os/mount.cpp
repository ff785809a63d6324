#include "os/mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "os/child_process.h"

namespace os {

namespace {

// The command's message on one line: each line break with the indentation after it becomes one
// space, trailing white space goes.
std::string trimmed_message(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      while (i + 1 < s.size() &&
             (s[i + 1] == ' ' || s[i + 1] == '\t' || s[i + 1] == '\n' || s[i + 1] == '\r'))
        ++i;
      out.push_back(' ');
      continue;
    }
    out.push_back(s[i]);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

// Mount points in /proc/self/mountinfo escape space, tab, newline and backslash as octal.
std::string mountinfo_unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 <= s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::string nfs_mount_options(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return "vers=3,proto=tcp,port=" + p + ",mountport=" + p + ",mountproto=tcp,nolock,soft";
}

std::expected<void, std::string> prepare_mount_point(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return std::unexpected("cannot use " + dir.string() + ": " + std::strerror(errno));
    // Missing parents are made as private as the mount point: a folder another user could
    // write to would let them put something in the mount point's place.
    std::filesystem::path parent;
    for (const auto& part : dir.parent_path()) {
      parent /= part;
      if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("cannot create " + parent.string() + ": " + std::strerror(errno));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected("cannot create " + dir.string() + ": " + std::strerror(errno));
    if (::lstat(dir.c_str(), &st) != 0)
      return std::unexpected("cannot use " + dir.string() + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode))
    return std::unexpected(dir.string() + " is a symbolic link; refusing to mount there");
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(dir.string() + " is not a folder; refusing to mount there");
  if (st.st_uid != ::geteuid())
    return std::unexpected(dir.string() + " belongs to another user; refusing to mount there");
  if ((st.st_mode & 077) != 0) {
    // An older folder of ours, open to others: made private, as a new one is. Through a
    // descriptor of the folder itself, so that nothing swapped in meanwhile is changed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat again {};
    const bool same = fd >= 0 && ::fstat(fd, &again) == 0 && again.st_ino == st.st_ino &&
                      again.st_dev == st.st_dev;
    const bool fixed = same && ::fchmod(fd, 0700) == 0;
    const int why = errno;
    if (fd >= 0) ::close(fd);
    if (!fixed) {
      return std::unexpected(dir.string() + " is open to other users and cannot be made private (" +
                             std::strerror(why) + "); refusing to mount there");
    }
  }
  return {};
}

CommandOutcome run_command(const std::vector<std::string>& argv) {
  CommandOutcome out;
  if (argv.empty()) return out;
  auto child = spawn({.argv = argv,
                      .search_path = true,
                      .stdin_mode = ChildStdin::Null,
                      .stdout_mode = ChildOutput::Null});
  if (!child) {
    out.err = argv[0] + ": " + std::strerror(child.error());
    return out;
  }
  // Enough for any message; the rest is read and dropped so the command never blocks.
  out.err = exchange(*child, {.keep_limit = 64 * 1024}).err;
  out.status = exit_code(wait_child(child->pid));
  return out;
}

std::expected<void, std::string> mount_nfs(std::string_view host, std::uint16_t port,
                                           const std::filesystem::path& dir) {
  const std::string source = std::string(host) + ":/";
  auto r = run_command({"mount", "-t", "nfs", "-o", nfs_mount_options(port), source, dir.string()});
  if (r.status == 0) return {};
  std::string why = trimmed_message(r.err);
  if (why.empty()) why = "mount ended with status " + std::to_string(r.status);
  return std::unexpected("could not mount " + source + " at " + dir.string() + ": " + why);
}

std::expected<void, std::string> unmount(const std::filesystem::path& dir) {
  auto r = run_command({"umount", dir.string()});
  if (r.status == 0) return {};
  std::string why = trimmed_message(r.err);
  if (why.empty()) why = "umount ended with status " + std::to_string(r.status);
  return std::unexpected("could not unmount " + dir.string() + ": " + why);
}

bool is_mounted(const std::filesystem::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  const std::string want = dir.lexically_normal().string();
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devs, root, point;
    if (fields >> id >> parent >> devs >> root >> point) {
      if (mountinfo_unescape(point) == want) return true;
    }
  }
  return false;
}

}  // namespace os
