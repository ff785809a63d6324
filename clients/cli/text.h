#pragma once
// Small text helpers of the command line.
#include <string>
#include <string_view>

namespace kestrelle {

std::string ascii_lower(std::string_view text);

// `text` without the characters of the Unicode White_Space property at either end. Bytes that
// are not valid UTF-8 are not white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace kestrelle
