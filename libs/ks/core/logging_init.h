#pragma once
// Setting up the core's diagnostics once per process: the log file in the data directory, an
// optional copy on standard output, an optional Perfetto trace (KS_TRACE), the panic hook that
// writes panic reports, and the start-up event that opens every run's log.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ks/diag/log_file.h"
#include "ks/diag/panic.h"
#include "ks/diag/trace_writer.h"
#include "ks/model/errors.h"

namespace ks::core {

inline constexpr std::string_view kLoggingTarget = "vo_ra::service::logging";

// What logging takes from the core's configuration.
struct LoggingConfig {
  std::string client_name;
  std::optional<std::string> build_info;
  std::optional<std::string> os_version;
  std::string ks_version;
  std::optional<std::string> ks_commit;
  std::string writeable_path;
  bool logs = false;
  bool stdout_logs = false;
  bool colored_logs = false;
  // The whole configuration as JSON with two-space indentation, copied into every panic report;
  // empty when it could not be written.
  std::string config_json;
  // The log file is rotated to "{name}.1" when it reaches this many bytes.
  std::uint64_t log_file_cap = diag::kLogFileCap;
};

// The variables logging reads; absent when unset or not valid UTF-8.
struct LoggingEnv {
  std::optional<std::string> log_level;  // LOG_LEVEL
  std::optional<std::string> ks_trace;   // KS_TRACE

  static LoggingEnv from_process();
};

// Does nothing when `logs` is off or the process already has a subscriber. Fails with
// Unexpected when the data directory or the log file cannot be made, or when another subscriber
// was installed meanwhile. A trace that cannot be opened is reported on standard error and left
// out. Colours follow `colored_logs` alone (NO_COLOR is not consulted). Error forms show their
// backtraces from then on only when the level is trace (set_error_forms_show_backtraces).
Result<void> init_logging(const LoggingConfig& config);
Result<void> init_logging(const LoggingConfig& config, const LoggingEnv& env);

// The info event "startup {build_info}" with client, pid, core_version, core_commit and os.
void log_startup(const LoggingConfig& config);

// "kestrelle-{client}.log", or "kestrelle.log" for an empty client name.
std::string log_file_name(std::string_view client_name);

// Where KS_TRACE asks the trace to go; nothing when it is off. "1" and "true" choose
// "{writeable_path}/traces/%Y%m%d-%H%M%S.pftrace" at local time `now`; any other value that is
// not "", "0" or "false" is the path itself.
std::optional<std::filesystem::path> trace_path(const std::optional<std::string>& ks_trace,
                                                std::string_view writeable_path, std::time_t now);

// The hook init_logging installs: logs the panic, echoes it on standard error, appends a panic
// report to the data directory and flushes the trace.
void log_panic(const LoggingConfig& config, const runtime::PanicInfo& info);

// The trace being written, if any.
std::shared_ptr<diag::TraceWriter> trace_writer();

}  // namespace ks::core
