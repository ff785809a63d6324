#pragma once
// Panic reports: the file a panic leaves in the data directory (the hook logging installs writes
// it; the panic path itself is ks/runtime/fatal.h).
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ks/runtime/fatal.h"

namespace ks::diag {

// "{writeable_path}/panic---%Y-%m-%d---%H-%M-%S.log" at local time `now`; "/" on every platform.
std::string panic_report_path(std::string_view writeable_path, std::time_t now);

// The panic reports in a data directory ("panic---" names), oldest first.
std::vector<std::filesystem::path> list_panic_reports(const std::filesystem::path& writeable_path);

// "{version} panicked at {headline}\n\ntime: {time}\n\n{backtrace}\n\n{config_json}\n" with the
// backtrace's trailing white space removed; `time` is "%Y-%m-%d %H:%M:%S %Z" local time.
std::string panic_report_text(std::string_view ks_version, std::string_view headline,
                              std::time_t now, std::string_view backtrace,
                              std::string_view config_json);

}  // namespace ks::diag
