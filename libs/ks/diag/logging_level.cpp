/*
 * Reads a log threshold from an optional setting, given as a number or as a level name. Numbers
 * are tried first, then the empty text, then the names, and whatever matches none of them means
 * Debug.
 */
#include "ks/diag/logging_level.h"

#include <array>
#include <cstdint>

namespace ks::diag {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap: at 1844674407370955161 a final 5 still fits,
    // while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

LevelFilter parse_log_level(std::optional<std::string_view> value) {
  if (!value) return LevelFilter::Debug;
  const std::string_view s = *value;
  if (auto n = parse_unsigned(s)) {
    // Numbers count up in verbosity, the reverse of the enum: "0" is Off, "5" is Trace, and "6" or
    // more gives Debug.
    static constexpr std::array<LevelFilter, 6> kByNumber = {
        LevelFilter::Off,  LevelFilter::Error, LevelFilter::Warn,
        LevelFilter::Info, LevelFilter::Debug, LevelFilter::Trace};
    return *n < kByNumber.size() ? kByNumber[*n] : LevelFilter::Debug;
  }
  // Set but empty gives Error, unlike an unset value, which gives Debug.
  if (s.empty()) return LevelFilter::Error;
  for (auto f : {LevelFilter::Trace, LevelFilter::Debug, LevelFilter::Info, LevelFilter::Warn,
                 LevelFilter::Error, LevelFilter::Off}) {
    if (equals_ignoring_ascii_case(s, base::enum_name(f))) return f;
  }
  return LevelFilter::Debug;
}

}  // namespace ks::diag
