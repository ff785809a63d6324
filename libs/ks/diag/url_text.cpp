#include "ks/diag/url_text.h"

namespace ks::diag {

std::string url_for_log(std::string_view url) {
  // The authority runs from after "scheme://" (or from the start, without a scheme) to the
  // first '/', '?' or '#'; its user information ends at its last '@'.
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}

std::optional<std::string> optional_url_for_log(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  return url_for_log(std::string_view(*url));
}

}  // namespace ks::diag
