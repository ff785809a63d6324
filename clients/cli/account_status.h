#pragma once
// The figures of `account status` that are worked out rather than printed as they come.
#include <cstdint>
#include <string>

#include "ks/model/usage.h"

namespace kestrelle {

// The UTC day of a period end, "%B %d, %Y" ("November 14, 2023"); the value is milliseconds
// above 999,999,999,999 and seconds otherwise. The number itself when no date can be formed.
std::string period_end_text(std::uint64_t period_end);

// local * 100 / cap in whole per cent; 0 without a cap or with a cap of 0.
std::uint64_t utilisation_percent(const ks::model::UsageMetrics& usage);

}  // namespace kestrelle
