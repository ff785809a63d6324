#pragma once
// Small text helpers of the command line.
#include <string>
#include <string_view>

namespace kestrelle {

std::string ascii_lower(std::string_view text);

}  // namespace kestrelle
