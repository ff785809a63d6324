#pragma once
// Reading back the panic reports that the panic hook writes into the data directory:
// "panic---%Y-%m-%d---%H-%M-%S.log", named by the local time of the panic.
//
//   auto reports = ks::status::list_panic_files(core, true);   // newest first, with texts
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
}

namespace ks::status {

// The date and time of a report's name, to the second, without a time zone.
struct PanicTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto operator<=>(const PanicTime&) const = default;
};

// The middle of a report's name: exactly "YYYY-MM-DD---HH-MM-SS" with a real calendar date and
// a time of day; anything else is no report.
std::optional<PanicTime> parse_panic_time(std::string_view text);
// The time in a file name "panic---{time}.log", compared byte for byte.
std::optional<PanicTime> panic_time_of_name(std::string_view file_name);
// The time read as UTC, in milliseconds since 1970 (negative before).
std::int64_t panic_time_ms(const PanicTime& t);

struct PanicFile {
  std::filesystem::path path;
  std::string content;  // empty unless asked for
  PanicTime time;
  // The report held bytes that are not UTF-8; `content` shows them as U+FFFD.
  bool lossy = false;
};

// Every report directly in the data directory, newest first (equal times keep the listing's
// order). With contents each is read whole. A missing or unreadable directory, or a report
// that cannot be read, is the converted I/O error; a report that is not UTF-8 is no error.
Result<std::vector<PanicFile>> list_panic_files(const core::Ks& ks, bool with_contents);
Result<std::vector<PanicFile>> list_panic_files_in(const std::filesystem::path& dir,
                                                   bool with_contents);

}  // namespace ks::status
