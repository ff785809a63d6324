#pragma once
// What machine we run on, for the debug information and panic reports.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace os {

// HOME when it is set and not empty, else the home directory of the user's passwd entry;
// nothing when neither exists.
std::optional<std::filesystem::path> home_dir();

struct SystemInfo {
  std::string os_name;       // uname sysname: "Linux"
  std::string os_release;    // uname release: "6.1.0-18-amd64"
  std::string distribution;  // PRETTY_NAME of os-release, empty when there is none
  std::string cpu_arch;      // uname machine: "x86_64"
  std::string cpu_model;     // the processor's own name, empty when the kernel does not say
};

SystemInfo system_info();

// One line: "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"; the distribution part is
// left out when unknown.
std::string os_description(const SystemInfo& info);
// "x86_64, Intel(R) Xeon(R) Processor @ 2.00GHz"; the model part is left out when unknown.
std::string cpu_description(const SystemInfo& info);

// Seconds east of UTC of the local time zone at `when` (daylight saving included).
long local_utc_offset_seconds(std::time_t when);
long local_utc_offset_seconds();

}  // namespace os
