#include "cli/target.h"

#include <fmt/format.h>

#include "cli/text.h"

namespace kestrelle {

bool is_id_like(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

TargetForm classify_target(std::string_view target) {
  std::string_view s = trim_white_space(target);
  if (auto id = base::Uuid::parse(s)) return FullId{*id};
  if (s.size() >= 8 && is_id_like(s)) return IdPrefix{std::string(s)};
  return PathTarget{std::string(s)};
}

std::expected<std::size_t, CliError> match_id_prefix(std::string_view prefix,
                                                     std::span<const base::Uuid> ids) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!std::string_view(ids[i].to_string()).starts_with(prefix)) continue;
    if (found) return fail(fmt::format("id prefix '{}' is ambiguous", prefix));
    found = i;
  }
  if (!found) return fail(fmt::format("no file found with id prefix '{}'", prefix));
  return *found;
}

}  // namespace kestrelle
