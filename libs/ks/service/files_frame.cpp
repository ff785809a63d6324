/*
 * Decides from LOG_LEVEL whether names and paths are logged as they are or replaced by the
 * redaction marker. The variable is read again for each field or message, so a change in the
 * environment takes effect at the next one.
 */
#include "ks/service/files_frame.h"

#include <cstdlib>

#include "ks/diag/logging_level.h"

namespace ks::service {

bool names_in_logs_for(std::optional<std::string_view> log_level) {
  if (!log_level) return false;
  const diag::LevelFilter level = diag::parse_log_level(log_level);
  if (level == diag::LevelFilter::Trace) return true;
  if (level != diag::LevelFilter::Debug) return false;
  // Unreadable values fall back to debug too; only the ones that say so count.
  std::string_view v = *log_level;
  // "+004" loses its sign and zeros and matches "4"; "+debug" is compared whole below and stays
  // false.
  if (v.starts_with('+')) v.remove_prefix(1);
  while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
  if (v == "4") return true;
  std::string lower(*log_level);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "debug";
}

bool names_in_logs() {
  const char* v = std::getenv("LOG_LEVEL");
  return names_in_logs_for(v ? std::optional<std::string_view>(v) : std::nullopt);
}

diag::Field name_field(std::string_view name, std::string_view text) {
  return diag::display(name, shown_name(text));
}

std::string shown_name(std::string_view text) {
  return std::string(names_in_logs() ? text : kRedacted);
}

}  // namespace ks::service
