/*
 * Gives the build-time macros their one definition as string views and looks the API address up
 * anew on each call.
 */
#include "cli/settings.h"

#include <cstdlib>

#include "base/utf8.h"

namespace kestrelle {

const std::string_view kVersion = KS_VERSION;
const std::string_view kBearWebAddress = KS_BEAR_WEB_ADDRESS;

std::string resolve_api_url() {
  const char* v = std::getenv("API_URL");
  if (v != nullptr && base::is_utf8(v)) return v;
  return std::string(kDefaultApiUrl);
}

}  // namespace kestrelle
