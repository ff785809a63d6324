/*
 * Turns rule text into a list of faults and decides, request by request, which of them apply.
 * Parsing is all or nothing: the first bad line yields an error and no rules. The parsed list is
 * handed to `replace`, and `take` then consumes counts from it under the same mutex, so concurrent
 * requests cannot both use up the last count of a rule.
 */
#include "faults.h"

#include <charconv>
#include <sstream>

namespace server {
namespace {

std::optional<std::uint32_t> parse_u32(const std::string& s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole word must be digits that fit: "12x" stops early, "-1" does not parse, and 4294967296
  // overflows.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool route_matches(const std::string& rule, std::string_view route) {
  return rule == "*" || rule == route;
}

}  // namespace

std::expected<std::vector<FaultRule>, std::string> parse_fault_rules(std::string_view text) {
  std::vector<FaultRule> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  std::size_t number = 0;
  while (std::getline(lines, line)) {
    // Blank and comment lines count too, so the number in a message matches the text.
    ++number;
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty()) continue;
    auto fail = [&](std::string why) {
      return std::unexpected("fault rule line " + std::to_string(number) + ": " + why);
    };
    if (w.size() < 2) return fail("expected ROUTE ACTION");
    FaultRule r;
    r.route = w[0];
    if (r.route != "*" && !r.route.starts_with("/")) return fail("route must start with /");
    // Index of the first word after the action and its argument. "/x delay 50 times 2" has `next`
    // at 3 and 5 words, which is the `next + 2` checked below.
    std::size_t next = 2;
    const std::string& action = w[1];
    if (action == "delay") {
      if (w.size() < 3) return fail("delay needs milliseconds");
      auto ms = parse_u32(w[2]);
      if (!ms) return fail("bad milliseconds");
      r.action = FaultRule::Action::Delay;
      r.delay_ms = *ms;
      next = 3;
    } else if (action == "drop") {
      r.action = FaultRule::Action::Drop;
    } else if (action == "garbage") {
      r.action = FaultRule::Action::Garbage;
    } else if (action == "error" || action == "endpoint") {
      if (w.size() < 3) return fail(action + " needs a name");
      r.action = action == "error" ? FaultRule::Action::Error : FaultRule::Action::Endpoint;
      r.name = w[2];
      if (r.action == FaultRule::Action::Error && r.name != "ClientUpdateRequired" &&
          r.name != "InvalidAuth" && r.name != "ExpiredAuth" && r.name != "InternalError" &&
          r.name != "BadRequest") {
        return fail("unknown error " + r.name);
      }
      next = 3;
    } else {
      return fail("unknown action " + action);
    }
    if (w.size() == next + 2 && w[next] == "times") {
      auto n = parse_u32(w[next + 1]);
      if (!n || *n == 0) return fail("bad count");
      r.times = *n;
    } else if (w.size() != next) {
      return fail("unexpected words after the rule");
    }
    out.push_back(std::move(r));
  }
  return out;
}

void Faults::replace(std::vector<FaultRule> rules) {
  std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
}

std::vector<FaultRule> Faults::rules() const {
  std::lock_guard lock(mutex_);
  return rules_;
}

FaultDecision Faults::take(std::string_view route) {
  std::lock_guard lock(mutex_);
  FaultDecision d;
  auto use = [&](FaultRule& r) {
    if (r.times) --*r.times;
  };
  for (auto& r : rules_) {
    if (!route_matches(r.route, route) || (r.times && *r.times == 0)) continue;
    if (r.action == FaultRule::Action::Delay) {
      d.delay_ms += r.delay_ms;
      use(r);
    } else if (!d.outcome) {
      // Copied before its count drops. Later rules of this kind are passed over without losing a
      // count: with "drop times 1" before "garbage", the first request is dropped and the second
      // gets garbage.
      d.outcome = r;
      use(r);
    }
  }
  std::erase_if(rules_, [](const FaultRule& r) { return r.times && *r.times == 0; });
  return d;
}

}  // namespace server
