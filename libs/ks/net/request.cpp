#include "ks/net/request.h"

#include <fmt/format.h>

#include <array>

namespace ks::net {

std::string_view client_type_header(core::ClientType type) {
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
  std::string digits = fmt::format("{:09}", frac);
  while (digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}s", secs, digits);
}

namespace detail {

std::expected<HttpReply, TransportError> exchange(const core::NetworkClient& client,
                                                  api::HttpMethod m, std::string url,
                                                  std::string_view version, api::WireFormat format,
                                                  base::Bytes body, bool& abandoned,
                                                  std::uint64_t max_reply_bytes) {
  using diag::Level;
  if (body.size() > kLargeBodyBytes) {
    KS_LOG(Level::Warn, kNetworkTarget,
           fmt::format("making network request with {} bytes ({})", body.size(),
                       base::debug_string(format)));
  }
  const auto start = std::chrono::steady_clock::now();
  HttpRequest request{m, std::move(url), client_headers(version, format, client.client_type),
                      into_request_body(std::move(body)), max_reply_bytes};
  std::expected<HttpReply, TransportError> reply =
      client.http ? client.http->send(std::move(request))
                  : std::unexpected(TransportError{TransportError::Stage::Send,
                                                   "no HTTP client", 0});
  if (!reply && reply.error().abandoned) {
    abandoned = true;
    return reply;
  }
  if (!reply && reply.error().stage == TransportError::Stage::Send) {
    KS_LOG(Level::Warn, kNetworkTarget,
           fmt::format("send failed: {}", base::debug_string(reply.error())));
    return reply;
  }
  // The head's arrival, not the body's: a large reply is not a slow server. A transport that
  // cannot tell when the head came is judged by when it returned.
  const auto head = (reply ? reply->head_received : reply.error().head_received)
                        .value_or(std::chrono::steady_clock::now());
  if (head - start > kSlowReply) {
    KS_LOG(Level::Warn, kNetworkTarget,
           fmt::format("network request took {}",
                       duration_text(std::chrono::steady_clock::now() - start)));
  }
  return reply;
}

}  // namespace detail

}  // namespace ks::net
