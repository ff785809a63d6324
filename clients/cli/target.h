#pragma once
// What a file argument names, before the core is asked: a full id, the beginning of an id, or a
// path. The core lookups that follow each form are the caller's; the rules that decide the
// form, and the walk over ids for a prefix, live here so that every command reads its file
// arguments alike.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/uuid.h"
#include "cli/cli_error.h"

namespace kestrelle {

struct FullId {
  base::Uuid id;
  bool operator==(const FullId&) const = default;
};
// At least 8 bytes, only hex digits (either case) and "-", matched in either case.
struct IdPrefix {
  std::string prefix;
  bool operator==(const IdPrefix&) const = default;
};
struct PathTarget {
  std::string path;
  bool operator==(const PathTarget&) const = default;
};
using TargetForm = std::variant<FullId, IdPrefix, PathTarget>;

// The form of `target` after surrounding Unicode white space is removed; the texts it holds are
// the trimmed ones, which messages quote.
TargetForm classify_target(std::string_view target);

// True when every character is a hex digit of either case or "-" (and there is one at least).
bool is_id_like(std::string_view text);

// How many of `ids` have a lower-case hyphenated form that begins with `prefix` (compared in
// lower case: ids are case-insensitive), counting no further than `stop`.
std::size_t count_id_prefix_matches(std::string_view prefix, std::span<const base::Uuid> ids,
                                    std::size_t stop = 2);

// The index in `ids` (the order the core listed them in) of the one id that begins with
// `prefix` (in either case); "id prefix '{}' is ambiguous" at the second match, "no file found
// with id prefix '{}'" when none matches, the prefix quoted as typed.
std::expected<std::size_t, CliError> match_id_prefix(std::string_view prefix,
                                                     std::span<const base::Uuid> ids);

}  // namespace kestrelle
