#include "ks/model/usage.h"

#include <fmt/format.h>

#include <array>

namespace ks::model {

std::string bytes_to_human(std::uint64_t bytes) {
  struct Unit {
    std::uint64_t size;
    std::string_view name;
  };
  static constexpr std::array<Unit, 5> kUnits = {{{1, "B"},
                                                  {1'000, "KB"},
                                                  {1'000'000, "MB"},
                                                  {1'000'000'000, "GB"},
                                                  {1'000'000'000'000, "TB"}}};
  std::size_t u = 0;
  while (u + 1 < kUnits.size() && bytes >= kUnits[u + 1].size) ++u;
  // Hundredths of the unit, cut. Every unit above B is a multiple of 100, which keeps this exact
  // and free of overflow for any 64-bit amount.
  std::uint64_t hundredths = u == 0 ? bytes * 100 : bytes / (kUnits[u].size / 100);
  std::string number = fmt::format("{}.{:02}", hundredths / 100, hundredths % 100);
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return fmt::format("{} {}", number, kUnits[u].name);
}

}  // namespace ks::model
