#include "ks/core/config.h"

#include <cstdlib>

#include "base/utf8.h"
#include "ks/api/json.h"
#include "ks/diag/panic.h"
#include "os/system_info.h"

// The build passes the revision it was made from; a build outside a checkout has none and says
// so with zeros rather than leaving the field out.
#ifndef KS_COMMIT
#define KS_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace ks::core {

std::string_view build_commit() {
  return KS_COMMIT;
}

std::string config_json(const Config& config) {
  return encoding::to_json_pretty(config);
}

DataDirEnv DataDirEnv::from_process() {
  DataDirEnv env;
  if (const char* p = std::getenv("KESTRELLE_PATH")) env.kestrelle_path = std::string(p);
  if (auto home = os::home_dir()) env.home = home->string();
  return env;
}

std::optional<std::string> find_data_dir(std::string_view client_name, const DataDirEnv& env) {
  // An empty value is what `KESTRELLE_PATH= kestrelle ...` or an unset shell variable gives; as a
  // location it would mean the current directory, so it counts as unset.
  if (env.kestrelle_path && !env.kestrelle_path->empty() && base::is_utf8(*env.kestrelle_path))
    return *env.kestrelle_path;
  if (!env.home) return std::nullopt;
  std::string dir = base::utf8_lossy(*env.home);
  for (std::string_view part : {std::string_view(".kestrelle"), client_name}) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    dir += part;
  }
  return dir;
}

std::string data_dir(std::string_view client_name) {
  auto dir = find_data_dir(client_name, DataDirEnv::from_process());
  if (!dir) runtime::fatal("no location for kestrelle to initialize");
  return std::move(*dir);
}

std::optional<std::string> os_info_string() {
  auto info = os::system_info();
  if (info.os_release.empty()) return std::nullopt;
  return "Linux " + info.os_release;
}

std::string build_triple() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
  constexpr std::string_view arch = "x86";
#elif defined(__arm__)
  constexpr std::string_view arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr std::string_view arch = "riscv64";
#else
  constexpr std::string_view arch = "unknown";
#endif
#if defined(__linux__)
  constexpr std::string_view os = "linux";
#elif defined(__APPLE__)
  constexpr std::string_view os = "macos";
#elif defined(__FreeBSD__)
  constexpr std::string_view os = "freebsd";
#else
  constexpr std::string_view os = "unknown";
#endif
  return std::string(arch) + ".unix." + std::string(os);
}

Config client_config(std::string_view client_name) {
  Config c;
  c.client_name = std::string(client_name);
  c.os_version = os_info_string();
  c.writeable_path = data_dir(client_name);
  c.logs = true;
  c.colored_logs = true;
  c.list_attachments = true;
  c.client_type = ClientType::Cli;
  return c;
}

}  // namespace ks::core
