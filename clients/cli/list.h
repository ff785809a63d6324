#pragma once
// The listing that `list` prints: one row per file under a folder, built whole before the first
// line is written so that a failure part way prints nothing, and aligned over every row of the
// run. The core lookups are passed in, which keeps the layout testable on its own.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "cli/cli_error.h"
#include "ks/tree/file.h"

namespace kestrelle {

struct ListContext {
  std::string username;  // the signed-in user: a share with them reads "me"
  std::size_t id_width = 8;
  std::size_t name_width = 0;  // widest name column text, in bytes
  std::size_t size_width = 0;  // widest size text, in bytes (long form only)
  bool long_form = false;
  bool paths = false;
};

struct ListRow {
  std::string dir;   // the holding folder's path, ending in "/"
  std::string name;  // a folder's ends in "/"
  std::string share_summary;
  std::optional<std::string> shared_by;
  std::string type_label;  // "dir", "link" or "doc"
  base::Uuid id;
  std::uint64_t size_bytes = 0;
  std::uint64_t last_modified = 0;
  bool is_folder = false;
  std::vector<ListRow> children;
};

// The absolute path of a file, "/" for the root and a trailing "/" for a folder.
using PathOf = std::function<std::expected<std::string, CliError>(const base::Uuid&)>;

// The rows of the files in `files` whose parent is `folder`, each with its own children from the
// same list, folders first, then by name in byte order. Raises the context's widths.
std::expected<std::vector<ListRow>, CliError> build_list_rows(
    const base::Uuid& folder, const std::vector<ks::tree::File>& files, ListContext& context,
    const PathOf& path_of);

// The line of `row` (no line feed), then, depth first, those of its children.
void list_lines(const ListRow& row, const ListContext& context, std::vector<std::string>& out);

// "me" for the signed-in user, "@name" for others, shortest first: "a", "a and b",
// "a, b, and 3 more".
std::string share_summary(std::vector<std::string> recipients);

// `last_modified` (ms since the epoch) in UTC as "%Y-%m-%d %H:%M"; the number itself when the
// date lies outside the years -262143 to 262142.
std::string list_time_text(std::uint64_t last_modified);

// `text` left- or right-aligned in a field of `width` characters (not bytes).
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace kestrelle
