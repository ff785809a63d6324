/*
 * Gathers facts about the machine from the environment, uname() and small text files, and joins
 * them into one-line descriptions. system_info() fills the struct and the two description
 * functions only format it. A source that cannot be read leaves its field empty, and the
 * descriptions drop an empty part together with its separator.
 */
#include "os/system_info.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace os {
namespace {

// The value of `key=` in a file of key=value lines, with one level of double quotes removed.
std::string read_key(const char* file, std::string_view key, char sep) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::string_view rest = std::string_view(line).substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // The separator must follow the key, so a longer key that starts the same is passed over. In a
    // cpuinfo line the tab after "model name" is skipped, then ':' matches.
    if (rest.empty() || rest.front() != sep) continue;
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // A lone quote would be both front and back, and size() - 2 would wrap, hence the minimum of
    // 2.
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
      rest = rest.substr(1, rest.size() - 2);
    }
    return std::string(rest);
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // The buffer was too small and doubles: from 16384 it takes six rounds to reach 1 MiB, where
    // ERANGE counts as a failure.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buf, so the path is made while buf still exists.
    return std::filesystem::path(pw.pw_dir);
  }
}

SystemInfo system_info() {
  SystemInfo info;
  utsname u{};
  if (::uname(&u) == 0) {
    info.os_name = u.sysname;
    info.os_release = u.release;
    info.cpu_arch = u.machine;
  }
  info.distribution = read_key("/etc/os-release", "PRETTY_NAME", '=');
  if (info.distribution.empty())
    info.distribution = read_key("/usr/lib/os-release", "PRETTY_NAME", '=');
  info.cpu_model = read_key("/proc/cpuinfo", "model name", ':');
  return info;
}

std::string os_description(const SystemInfo& info) {
  std::string kernel = info.os_name;
  if (!info.os_release.empty()) kernel += (kernel.empty() ? "" : " ") + info.os_release;
  if (info.distribution.empty()) return kernel;
  if (kernel.empty()) return info.distribution;
  return info.distribution + ", " + kernel;
}

std::string cpu_description(const SystemInfo& info) {
  if (info.cpu_model.empty()) return info.cpu_arch;
  if (info.cpu_arch.empty()) return info.cpu_model;
  return info.cpu_arch + ", " + info.cpu_model;
}

long local_utc_offset_seconds(std::time_t when) {
  std::tm local{};
  // On failure the offset is 0, the same as for UTC.
  if (::localtime_r(&when, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

long local_utc_offset_seconds() {
  return local_utc_offset_seconds(std::time(nullptr));
}

}  // namespace os
