/*
 * Finds panic reports by their file names and returns them newest first, with their texts when
 * asked. A name passes through the prefix and suffix check, then a strict parse of the 21
 * characters between them; names that fail are skipped, while an I/O error ends the whole listing.
 * The parsed time is the sort key, and it can also be turned into milliseconds by calendar
 * arithmetic that uses no time zone.
 */
#include "ks/status/panic_reports.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/utf8.h"
#include "ks/core/ks.h"
#include "ks/model/error_convert.h"

namespace ks::status {

namespace {

constexpr std::string_view kPanicPrefix = "panic---";
constexpr std::string_view kPanicSuffix = ".log";

// Reads `n` digits from `at` without a bounds check, so the caller must have checked the length
// first, as parse_panic_time does. When it fails, `out` holds only the digits read so far.
bool panic_digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool panic_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t panic_days_from_civil(std::int64_t y, int m, int d) {
  // Counts years from March, so that a leap day is the last day of its year: January and February
  // belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 gives y = -1 and era -1, which keeps yoe
  // within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
  // 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

KsErr panic_io_error(const std::error_code& ec) {
  return ks_err_from_io_error(os::IoError::from_error_code(ec));
}
KsErr panic_errno_error(int code) { return ks_err_from_io_error(os::IoError::from_errno(code)); }

}  // namespace

std::optional<PanicTime> parse_panic_time(std::string_view s) {
  // YYYY-MM-DD---HH-MM-SS
  if (s.size() != 21) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s.substr(10, 3) != "---" || s[15] != '-' || s[18] != '-')
    return std::nullopt;
  PanicTime t;
  if (!panic_digits(s, 0, 4, t.year) || !panic_digits(s, 5, 2, t.month) ||
      !panic_digits(s, 8, 2, t.day) || !panic_digits(s, 13, 2, t.hour) ||
      !panic_digits(s, 16, 2, t.minute) || !panic_digits(s, 19, 2, t.second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.month < 1 || t.month > 12) return std::nullopt;
  // The leap test adds one day to February alone: 29 for 2024, 28 for 2025.
  const int days = kDays[t.month - 1] + (t.month == 2 && panic_leap(t.year));
  if (t.day < 1 || t.day > days) return std::nullopt;
  // Second 60 is let through, as a leap second can show it; panic_time_ms gives it the same value
  // as second 0 of the next minute.
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  return t;
}

std::optional<PanicTime> panic_time_of_name(std::string_view name) {
  if (!name.starts_with(kPanicPrefix) || !name.ends_with(kPanicSuffix)) return std::nullopt;
  if (name.size() < kPanicPrefix.size() + kPanicSuffix.size()) return std::nullopt;
  return parse_panic_time(
      name.substr(kPanicPrefix.size(), name.size() - kPanicPrefix.size() - kPanicSuffix.size()));
}

std::int64_t panic_time_ms(const PanicTime& t) {
  const std::int64_t days = panic_days_from_civil(t.year, t.month, t.day);
  return (days * 86400 + t.hour * 3600 + t.minute * 60 + t.second) * 1000;
}

Result<std::vector<PanicFile>> list_panic_files_in(const std::filesystem::path& dir,
                                                   bool with_contents) {
  std::vector<PanicFile> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(panic_io_error(ec));
  // A failed increment turns the iterator into the end, which leaves the loop; the check of `ec`
  // after the loop is what reports it.
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(panic_io_error(ec));
    const std::string name = it->path().filename().string();
    if (!base::is_utf8(name)) continue;
    auto time = panic_time_of_name(name);
    if (!time) continue;
    PanicFile f{dir / name, {}, *time, false};
    if (with_contents) {
      // Opening a directory for reading can succeed on Linux, so it is turned away here with an
      // error of its own.
      if (std::filesystem::is_directory(f.path, ec)) return std::unexpected(panic_errno_error(EISDIR));
      std::ifstream in(f.path, std::ios::binary);
      if (!in) return std::unexpected(panic_errno_error(errno ? errno : EIO));
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (in.bad()) return std::unexpected(panic_errno_error(EIO));
      // One damaged report must not hide the others: it is shown lossily and marked.
      if (!base::is_utf8(text)) {
        text = base::utf8_lossy(text);
        f.lossy = true;
      }
      f.content = std::move(text);
    }
    out.push_back(std::move(f));
  }
  if (ec) return std::unexpected(panic_io_error(ec));
  // PanicTime compares its fields in the order they are declared, year first, so `>` puts the
  // latest time in front.
  std::stable_sort(out.begin(), out.end(),
                   [](const PanicFile& a, const PanicFile& b) { return a.time > b.time; });
  return out;
}

Result<std::vector<PanicFile>> list_panic_files(const core::Ks& ks, bool with_contents) {
  return list_panic_files_in(ks.config.writeable_path, with_contents);
}

}  // namespace ks::status
