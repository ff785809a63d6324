/*
 * Sorts a typed target by its spelling alone, then resolves an id prefix against ids the caller
 * supplies. Prefixes are compared as plain text with the hyphenated id, so hyphens count:
 * abcdef01-2345 can match where abcdef012345 cannot.
 */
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
  // A file named cafebabe is therefore taken for an id prefix unless it is written /cafebabe.
  if (s.size() >= 8 && is_id_like(s)) return IdPrefix{std::string(s)};
  return PathTarget{std::string(s)};
}

namespace {

std::string target_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::size_t count_id_prefix_matches(std::string_view prefix, std::span<const base::Uuid> ids,
                                    std::size_t stop) {
  const std::string lower = target_lower_ascii(prefix);
  std::size_t n = 0;
  for (const auto& id : ids) {
    // The count grows only on a match, so a stop of 2 ends the walk at the second one; a stop of 0
    // acts like 1.
    if (std::string_view(id.to_string()).starts_with(lower) && ++n >= stop) break;
  }
  return n;
}

std::expected<std::size_t, CliError> match_id_prefix(std::string_view prefix,
                                                     std::span<const base::Uuid> ids) {
  const std::string lower = target_lower_ascii(prefix);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!std::string_view(ids[i].to_string()).starts_with(lower)) continue;
    // An id listed twice is ambiguous too, and so is an empty prefix over two or more ids.
    if (found) return fail(fmt::format("id prefix '{}' is ambiguous", prefix));
    found = i;
  }
  if (!found) return fail(fmt::format("no file found with id prefix '{}'", prefix));
  return *found;
}

}  // namespace kestrelle
