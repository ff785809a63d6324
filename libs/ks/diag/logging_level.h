#pragma once
// The threshold of the file and standard-output logs, from the value of LOG_LEVEL.
#include <optional>
#include <string_view>

#include "ks/diag/logging.h"

namespace ks::diag {

// `value` is absent when the variable is unset or not valid UTF-8 (both give debug). Level
// names in any ASCII case, the numbers 0 (off) to 5 (trace) with an optional "+", the empty
// text (error); anything else gives debug.
LevelFilter parse_log_level(std::optional<std::string_view> value);

}  // namespace ks::diag
