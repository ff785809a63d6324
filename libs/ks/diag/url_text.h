#pragma once
// A server address as the log may show it: user information ("user:password@") in the
// authority is replaced by "***", the rest is kept as given.
//
//   url_for_log("http://alice:s3cret@host:8080/x")   // "http://***@host:8080/x"
#include <optional>
#include <string>
#include <string_view>

namespace ks::diag {

std::string url_for_log(std::string_view url);
std::optional<std::string> optional_url_for_log(const std::optional<std::string>& url);

}  // namespace ks::diag
