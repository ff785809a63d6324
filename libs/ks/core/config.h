#pragma once
// How a client describes itself to the core before starting it: who it is, where the core keeps
// its private files, and which optional behaviour is on.
//
//   ks::Config c = ks::client_config("cli");       // what the command line starts the core with
//   auto core = ks::Ks::init(std::move(c));
//
// Nothing here touches the disk: the data directory is only named here; logging and the database
// open create it.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/reflect.h"

namespace ks::core {

// Reported to the server with every request; stored as one byte.
enum class ClientType : std::uint8_t { Cli = 0, Ui = 1, Unknown = 2 };
constexpr auto enum_names(ClientType) {
  return std::array<std::string_view, 3>{"Cli", "Ui", "Unknown"};
}

inline constexpr std::string_view kKsVersion = "26.12.2";

// The source revision the core was built from: 40 lower-case hexadecimal digits.
std::string_view build_commit();

// The field order is that of the JSON form written into panic reports.
struct Config {
  std::string client_name;  // also names the client's subdirectory under the home directory
  std::optional<std::string> build_info;
  std::optional<std::string> os_version;  // "Linux {release}"
  std::string ks_version = std::string(kKsVersion);
  std::optional<std::string> ks_commit = std::string(build_commit());
  std::string writeable_path;  // the data directory
  bool background_work = false;
  bool logs = false;
  bool stdout_logs = false;
  bool colored_logs = false;
  ClientType client_type = ClientType::Unknown;
  bool lock_budget = false;
  bool read_only = false;
  bool list_attachments = false;

  static constexpr std::string_view kName = "Config";
  static constexpr auto fields() {
    return std::tuple{base::field("client_name", &Config::client_name),
                      base::field("build_info", &Config::build_info),
                      base::field("os_version", &Config::os_version),
                      base::field("ks_version", &Config::ks_version),
                      base::field("ks_commit", &Config::ks_commit),
                      base::field("writeable_path", &Config::writeable_path),
                      base::field("background_work", &Config::background_work),
                      base::field("logs", &Config::logs),
                      base::field("stdout_logs", &Config::stdout_logs),
                      base::field("colored_logs", &Config::colored_logs),
                      base::field("client_type", &Config::client_type),
                      base::field("lock_budget", &Config::lock_budget),
                      base::field("read_only", &Config::read_only),
                      base::field("list_attachments", &Config::list_attachments)};
  }
  bool operator==(const Config&) const = default;
};

// The whole record as JSON with two-space indentation, for panic reports.
std::string config_json(const Config& config);

// What the data directory rule reads from the process, replaceable for tests.
struct DataDirEnv {
  // KESTRELLE_PATH; nothing when unset. The bytes as the environment holds them.
  std::optional<std::string> kestrelle_path;
  // The user's home directory ($HOME, else the passwd entry); nothing when there is none.
  std::optional<std::string> home;

  static DataDirEnv from_process();
};

// KESTRELLE_PATH when it is set to valid, non-empty UTF-8 (shared by every client, the name is
// not appended; "" counts as unset), else "{home}/.kestrelle/{name}"; nothing when there is no
// home.
std::optional<std::string> find_data_dir(std::string_view client_name, const DataDirEnv& env);

// find_data_dir over the process; a process without any location ends through the panic path
// with "no location for kestrelle to initialize".
std::string data_dir(std::string_view client_name);

// "Linux {release}" from uname; nothing when the kernel does not say.
std::optional<std::string> os_info_string();

// The build's processor, operating-system family and operating system joined by ".", as the
// debug information reports them: "x86_64.unix.linux".
std::string build_triple();

// The configuration of the command-line client: logs and colours on, attachments folders
// listed, kind Cli, the data directory of `client_name`, everything else at its baseline.
Config client_config(std::string_view client_name);

}  // namespace ks::core
