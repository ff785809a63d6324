#pragma once
// Settings fixed when the program is built, and the one read from the environment.
#include <string>
#include <string_view>

#include "ks/model/account.h"

namespace kestrelle {

inline constexpr std::string_view kProgramName = "kestrelle";
inline constexpr std::string_view kProgramHelp = "The private, polished note-taking platform.";
// The values come from the build (clients/cli/CMakeLists.txt).
extern const std::string_view kVersion;
extern const std::string_view kBearWebAddress;
// Where new accounts live when neither --api_url nor API_URL says otherwise.
using ks::model::kDefaultApiUrl;

// API_URL when it is set and valid Unicode (even when empty), else kDefaultApiUrl.
std::string resolve_api_url();

}  // namespace kestrelle
