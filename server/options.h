#pragma once
// The command line of kestrelle-test-server.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace server {

struct Options {
  std::uint16_t port = 0;  // 0: any free port
  std::string data_dir;
  // Rules loaded at start (faults.h); more can be set through the admin route.
  std::optional<std::string> faults_file;
  // Data cap of an account without a subscription, and of one with it, in bytes.
  std::uint64_t free_data_cap = 1'000'000;
  std::uint64_t premium_data_cap = 30'000'000'000;
  // Requests from a client older than this are answered ClientUpdateRequired.
  std::string min_client_version = "0.0.0";
  // A request signed further than this from the server's clock is answered ExpiredAuth.
  std::int64_t max_clock_skew_ms = 60 * 60 * 1000;
  // The largest request body taken (http_server.h); lowered, tests meet it with small documents.
  std::uint64_t max_request_body = 512ull << 20;
  bool help = false;
};

inline constexpr const char* kUsage =
    "usage: kestrelle-test-server --data-dir DIR [--port N] [--faults FILE]\n"
    "         [--free-data-cap BYTES] [--premium-data-cap BYTES]\n"
    "         [--min-client-version X.Y.Z] [--max-clock-skew-ms MS]\n"
    "         [--max-request-body BYTES]\n"
    "A local server of the kestrelle API for tests and trials: plain HTTP on 127.0.0.1, no TLS.\n"
    "The port it listens on is the first line of standard output.\n";

// Arguments after the program name; the text says what is wrong.
std::expected<Options, std::string> parse_options(std::span<const char* const> args);

// Version texts "X.Y.Z" compared numerically; false when either is not of that form.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

}  // namespace server
