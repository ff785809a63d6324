#pragma once
// Faults that tests inject per route without rebuilding the server: a delay before answering,
// a connection closed without an answer, a scripted error reply, or a body that is no reply.
//
// Rules are text, one a line ('#' starts a comment):
//   ROUTE delay MS [times N]
//   ROUTE drop [times N]
//   ROUTE error NAME [times N]      NAME: ClientUpdateRequired, InvalidAuth, ExpiredAuth,
//                                   InternalError or BadRequest
//   ROUTE endpoint NAME [times N]   NAME: a data-less endpoint error of that route
//   ROUTE garbage [times N]
// ROUTE is the route's path ("/get-usage") or "*" for every route. Without `times` a rule holds
// for every request. Every matching delay is waited for, then the first matching rule of another
// kind decides the answer; a rule with `times` is used up after N requests.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace server {

struct FaultRule {
  enum class Action : std::uint8_t { Delay, Drop, Error, Endpoint, Garbage };
  std::string route;
  Action action = Action::Delay;
  std::uint32_t delay_ms = 0;
  std::string name;  // Error, Endpoint
  std::optional<std::uint32_t> times;
};

// What one request meets.
struct FaultDecision {
  std::uint32_t delay_ms = 0;
  // The rule that decides the answer, if any (never a Delay).
  std::optional<FaultRule> outcome;
};

std::expected<std::vector<FaultRule>, std::string> parse_fault_rules(std::string_view text);

class Faults {
 public:
  void replace(std::vector<FaultRule> rules);
  void clear() { replace({}); }
  // Uses up one count of every rule it applies.
  FaultDecision take(std::string_view route);
  std::vector<FaultRule> rules() const;

 private:
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
};

}  // namespace server
