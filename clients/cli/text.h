#pragma once
// Small text checks of the command line, which arrives as bytes.
#include <string>
#include <string_view>

namespace kestrelle {

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD, for messages that must quote
// what the user gave.
std::string utf8_lossy(std::string_view bytes);

std::string ascii_lower(std::string_view text);

}  // namespace kestrelle
