/*
 * Builds the name and text of a panic report and finds the reports already in a directory.
 * panic_report_path and list_panic_reports both rely on the "panic---" prefix, so it has to change
 * in both together.
 */
#include "ks/diag/panic.h"

#include <algorithm>

#include <fmt/format.h>

#include "ks/diag/logging_format.h"

namespace ks::diag {

std::string panic_report_path(std::string_view writeable_path, std::time_t now) {
  return fmt::format("{}/panic---{}.log", writeable_path,
                     local_time_text(now, "%Y-%m-%d---%H-%M-%S"));
}

std::vector<std::filesystem::path> list_panic_reports(const std::filesystem::path& writeable_path) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list; an error while reading on ends the loop
  // with the reports found so far.
  for (std::filesystem::directory_iterator it(writeable_path, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with("panic---")) out.push_back(it->path());
  }
  // The names carry the time of the panic, so their order is the order of the panics.
  std::sort(out.begin(), out.end());
  return out;
}

std::string panic_report_text(std::string_view ks_version, std::string_view headline,
                              std::time_t now, std::string_view backtrace,
                              std::string_view config_json) {
  // Trailing blanks go, so exactly one empty line separates backtrace and configuration.
  while (!backtrace.empty() && (backtrace.back() == ' ' || backtrace.back() == '\n' ||
                                backtrace.back() == '\t' || backtrace.back() == '\r')) {
    backtrace.remove_suffix(1);
  }
  return fmt::format("{} panicked at {}\n\ntime: {}\n\n{}\n\n{}\n", ks_version, headline,
                     local_time_text(now, "%Y-%m-%d %H:%M:%S %Z"), backtrace, config_json);
}

}  // namespace ks::diag
