#pragma once
// Storage usage as the server and the local state report it: each amount exact in bytes and
// readable for people.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/reflect.h"

namespace ks::model {

struct UsageItemMetric {
  std::uint64_t exact = 0;  // bytes
  std::string readable;     // bytes_to_human(exact)

  static constexpr std::string_view kName = "UsageItemMetric";
  static constexpr auto fields() {
    return std::tuple{base::field("exact", &UsageItemMetric::exact),
                      base::field("readable", &UsageItemMetric::readable)};
  }
  bool operator==(const UsageItemMetric&) const = default;
};

struct UsageMetrics {
  UsageItemMetric synced;
  UsageItemMetric local;
  UsageItemMetric added;
  UsageItemMetric freed;
  std::optional<UsageItemMetric> data_cap;

  static constexpr std::string_view kName = "UsageMetrics";
  static constexpr auto fields() {
    return std::tuple{
        base::field("synced", &UsageMetrics::synced), base::field("local", &UsageMetrics::local),
        base::field("added", &UsageMetrics::added), base::field("freed", &UsageMetrics::freed),
        base::field("data_cap", &UsageMetrics::data_cap)};
  }
  bool operator==(const UsageMetrics&) const = default;
};

// Powers of 1000: "B", "KB", "MB", "GB", "TB". The amount is cut (not rounded) to two decimals
// in double precision, then trailing zeros and a trailing point go: 0 -> "0 B",
// 1500 -> "1.5 KB", 999999 -> "999.99 KB", and, through the doubles, 1150 -> "1.14 KB". The
// account's usage figures use this form.
std::string bytes_to_human(std::uint64_t bytes);
// The same form cut exactly in decimal (1150 -> "1.15 KB", 1200 -> "1.2 KB"): the sizes that
// `list` shows.
std::string bytes_to_human_exact(std::uint64_t bytes);

// An item whose readable text is bytes_to_human of its amount.
inline UsageItemMetric usage_item(std::uint64_t bytes) {
  return {bytes, bytes_to_human(bytes)};
}

}  // namespace ks::model
