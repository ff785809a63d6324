/*
 * Carries an already encoded request to the client's transport and judges the outcome for the log,
 * without looking at the reply's status or body. The exchange adds the client headers and the
 * reply limit, then sorts the result into abandoned, not sent, or far enough along to be timed.
 * Beside it stand the check for plain http addresses and the bound on a request's size. That bound
 * and the flag for the printed warning last for the whole process.
 */
#include "ks/net/request.h"
#include "ks/net/request_limit.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>

namespace ks::net {

// The environment is read on the first call and the result kept. It can only lower the limit, and
// not below 2 MiB: 4194304 gives 4 MiB, while an empty value, "5x" or 1000000 leaves
// kMaxDocumentBytes. A number too large for strtoull comes back as the maximum and is capped
// below.
std::uint64_t max_request_bytes() {
  static const std::uint64_t limit = [] {
    const char* v = std::getenv("KS_MAX_REQUEST_BYTES");
    if (v == nullptr || *v == 0) return kMaxDocumentBytes;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (end == nullptr || *end != 0 || n < (2ull << 20)) return kMaxDocumentBytes;
    return std::min<std::uint64_t>(n, kMaxDocumentBytes);
  }();
  return limit;
}

std::string_view client_type_header(core::ClientType type) {
  // Indexed by the enumerator's value, so the order must match ClientType; a value past the end is
  // sent as "unknown".
  static constexpr std::array<std::string_view, 3> kTexts = {"cli", "ui", "unknown"};
  const auto i = static_cast<std::size_t>(type);
  return i < kTexts.size() ? kTexts[i] : kTexts[2];
}

std::string_view os_header() { return "linux"; }

std::vector<HttpHeader> client_headers(std::string_view version, api::WireFormat format,
                                       core::ClientType type) {
  return {
      {"Accept-Version", std::string(version)},
      {"X-Kestrelle-Wire-Format", std::string(api::wire_format_header(format))},
      {"X-Kestrelle-OS", std::string(os_header())},
      {"X-Kestrelle-Client", std::string(client_type_header(type))},
  };
}

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  const auto secs = ns / 1000000000;
  auto frac = ns % 1000000000;
  if (frac == 0) return fmt::format("{}s", secs);
  // The padding keeps the leading zeros: 1000000001 ns leaves frac 1, written "000000001", where a
  // bare "1" would read as 1.1s. As frac is not zero, the trimming below stops at some digit.
  std::string digits = fmt::format("{:09}", frac);
  while (digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}s", secs, digits);
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because tolower is undefined for negative values.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether `host` (as the URL writes it: an IPv6 address in brackets) names this machine.
bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h.ends_with('.')) h.pop_back();  // "localhost." is localhost
  // Decided by the text alone, with no name lookup. The dot in ".localhost" keeps "notlocalhost"
  // out.
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) != 1) return false;
  // All of 127.x.x.x is loopback, not just 127.0.0.1. Text that inet_pton refuses was answered
  // false above, so it gets the warning.
  return (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace

std::optional<std::string> plain_http_warning(std::string_view api_url) {
  constexpr std::string_view kScheme = "http://";
  if (api_url.size() < kScheme.size() || lower(api_url.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  std::string_view rest = api_url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  // Brackets come first because an IPv6 address has colons of its own: "[::1]:8080" gives "[::1]".
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    host = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
  }
  if (is_loopback_host(host)) return std::nullopt;
  return fmt::format(
      "warning: {} is plain http: your user name, keys and encrypted files travel unprotected\n",
      api_url);
}

void warn_once_if_plain_http(std::string_view api_url) {
  static std::atomic<bool> warned{false};
  if (warned.load(std::memory_order_relaxed)) return;
  auto line = plain_http_warning(api_url);
  // The exchange lets just one of several threads print; the load above is a shortcut. An address
  // that needs no warning leaves the flag unset, so a later one can still warn.
  if (!line || warned.exchange(true)) return;
  for (std::string_view left = *line; !left.empty();) {
    const ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace detail {

std::expected<HttpReply, TransportError> exchange(const core::NetworkClient& client,
                                                  api::HttpMethod m, std::string url,
                                                  std::string_view version, api::WireFormat format,
                                                  base::Bytes body, bool& abandoned,
                                                  std::uint64_t max_reply_bytes) {
  return exchange(client, m, std::move(url), version, format, into_request_body(std::move(body)),
                  abandoned, max_reply_bytes);
}

std::expected<HttpReply, TransportError> exchange(const core::NetworkClient& client,
                                                  api::HttpMethod m, std::string url,
                                                  std::string_view version, api::WireFormat format,
                                                  RequestBody body, bool& abandoned,
                                                  std::uint64_t max_reply_bytes) {
  using diag::Level;
  if (body.size() > kLargeBodyBytes) {
    KS_LOG(Level::Warn, kNetworkTarget,
           fmt::format("making network request with {} bytes ({})", body.size(),
                       base::debug_string(format)));
  }
  // A steady clock, so that a change of the system time cannot fake a slow reply.
  const auto start = std::chrono::steady_clock::now();
  HttpRequest request{m, std::move(url), client_headers(version, format, client.client_type),
                      std::move(body), max_reply_bytes};
  // A client without a transport gets an ordinary send failure.
  std::expected<HttpReply, TransportError> reply =
      client.http ? client.http->send(std::move(request))
                  : std::unexpected(TransportError{TransportError::Stage::Send,
                                                   "no HTTP client", 0});
  // Tested before the failures below, so that a call given up by its caller logs nothing here,
  // whatever stage it had reached. `abandoned` is never cleared, so callers pass it in as false.
  if (!reply && reply.error().abandoned) {
    abandoned = true;
    return reply;
  }
  // Returns before the timing check: no head came, and a send that ran into its deadline is not
  // reported as slow too.
  if (!reply && reply.error().stage == TransportError::Stage::Send) {
    KS_LOG(Level::Warn, kNetworkTarget,
           fmt::format("send failed: {}", base::debug_string(reply.error())));
    return reply;
  }
  // The head's arrival, not the body's: a large reply is not a slow server. A transport that
  // cannot tell when the head came is judged by when it returned.
  const auto head = (reply ? reply->head_received : reply.error().head_received)
                        .value_or(std::chrono::steady_clock::now());
  // The head decides whether to warn, but the text gives the whole time: a head after 2 s and a
  // body done at 5 s logs about 5 s.
  if (head - start > kSlowReply) {
    KS_LOG(Level::Warn, kNetworkTarget,
           fmt::format("network request took {}",
                       duration_text(std::chrono::steady_clock::now() - start)));
  }
  return reply;
}

}  // namespace detail

}  // namespace ks::net
