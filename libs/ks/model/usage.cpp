#include "ks/model/usage.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

namespace ks::model {

namespace {

struct UsageUnit {
  std::uint64_t size;
  std::string_view name;
};
constexpr std::array<UsageUnit, 5> kUsageUnits = {{{1, "B"},
                                                   {1'000, "KB"},
                                                   {1'000'000, "MB"},
                                                   {1'000'000'000, "GB"},
                                                   {1'000'000'000'000, "TB"}}};

std::size_t usage_unit_for(std::uint64_t bytes) {
  std::size_t u = 0;
  while (u + 1 < kUsageUnits.size() && bytes >= kUsageUnits[u + 1].size) ++u;
  return u;
}

std::string usage_text(std::string number, std::size_t unit) {
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return fmt::format("{} {}", number, kUsageUnits[unit].name);
}

}  // namespace

std::string bytes_to_human(std::uint64_t bytes) {
  const std::size_t u = usage_unit_for(bytes);
  // In doubles on purpose: the figures every client of the service shows for an account are
  // made this way, inexactness included (1150 bytes read "1.14 KB").
  const double x = static_cast<double>(bytes) / static_cast<double>(kUsageUnits[u].size);
  const double whole = std::trunc(x);
  const double v = whole + std::trunc((x - whole) * 100) / 100;
  return usage_text(fmt::format("{:.2f}", v), u);
}

std::string bytes_to_human_exact(std::uint64_t bytes) {
  const std::size_t u = usage_unit_for(bytes);
  // Hundredths of the unit, cut. Every unit above B is a multiple of 100, which keeps this exact
  // and free of overflow for any 64-bit amount.
  std::uint64_t hundredths = u == 0 ? bytes * 100 : bytes / (kUsageUnits[u].size / 100);
  return usage_text(fmt::format("{}.{:02}", hundredths / 100, hundredths % 100), u);
}

}  // namespace ks::model
