/*
 * Turns the command line into an Options value, or into an error message at the first argument it
 * can't accept. Each option's value is cut out first, from either `--name=value` or `--name
 * value`, and then checked by the branch for that name. Numbers and versions go through one strict
 * parser. A repeated option keeps its last value.
 */
#include "options.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace server {
namespace {

// The whole text must be one number that fits N: for a 16-bit N, "8080" parses, while "80x",
// "70000" and "" give nothing.
template <class N>
std::optional<N> parse_number(std::string_view s) {
  N v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::uint64_t>> version_parts(const std::string& v) {
  std::vector<std::uint64_t> parts;
  std::string_view rest = v;
  for (;;) {
    auto dot = rest.find('.');
    // At the last part `dot` is npos and substr takes all that remains; an empty part, as in
    // "1..2", fails the whole version.
    auto n = parse_number<std::uint64_t>(rest.substr(0, dot));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  auto pa = version_parts(a);
  auto pb = version_parts(b);
  if (!pa || !pb) return std::nullopt;
  // Pads the shorter version with zeros, so "1.2" equals "1.2.0". Parts compare as numbers, which
  // puts "1.10" above "1.9".
  pa->resize(std::max(pa->size(), pb->size()));
  pb->resize(pa->size());
  if (*pa < *pb) return -1;
  if (*pa > *pb) return 1;
  return 0;
}

std::expected<Options, std::string> parse_options(std::span<const char* const> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      // Parsing goes on, so a bad argument after this one is still an error.
      o.help = true;
      continue;
    }
    std::string_view value;
    std::string_view name = a;
    // Splits at the first '=', so the value may contain others.
    if (auto eq = a.find('='); eq != std::string_view::npos && a.starts_with("--")) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else if (a.starts_with("--")) {
      if (i + 1 >= args.size()) return std::unexpected("missing value for " + std::string(a));
      // Takes the next argument as it is, even one starting with "--", and steps past it.
      value = args[++i];
    } else {
      return std::unexpected("unexpected argument " + std::string(a));
    }
    auto bad = [&] { return std::unexpected("invalid value for " + std::string(name)); };
    if (name == "--port") {
      auto n = parse_number<std::uint16_t>(value);
      if (!n) return bad();
      o.port = *n;
    } else if (name == "--data-dir") {
      if (value.empty()) return bad();
      o.data_dir = value;
    } else if (name == "--faults") {
      o.faults_file = std::string(value);
    } else if (name == "--free-data-cap") {
      auto n = parse_number<std::uint64_t>(value);
      if (!n) return bad();
      o.free_data_cap = *n;
    } else if (name == "--max-request-body") {
      auto n = parse_number<std::uint64_t>(value);
      if (!n || *n == 0) return bad();
      o.max_request_body = *n;
    } else if (name == "--premium-data-cap") {
      auto n = parse_number<std::uint64_t>(value);
      if (!n) return bad();
      o.premium_data_cap = *n;
    } else if (name == "--min-client-version") {
      // Only the parse matters here: comparing with "0" yields nothing when the value is
      // malformed.
      if (!compare_versions(std::string(value), "0")) return bad();
      o.min_client_version = value;
    } else if (name == "--max-clock-skew-ms") {
      auto n = parse_number<std::int64_t>(value);
      if (!n || *n < 0) return bad();
      o.max_clock_skew_ms = *n;
    } else {
      return std::unexpected("unknown option " + std::string(name));
    }
  }
  // Checked after the loop because options come in any order; a request for help needs no
  // directory.
  if (!o.help && o.data_dir.empty()) return std::unexpected("--data-dir is required");
  return o;
}

}  // namespace server
