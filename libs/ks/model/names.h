#pragma once
// The checks of file names and path texts, and the split of a name for numbering free names
// ("notes.md" -> "notes 2.md", "plan copy.txt" -> "plan copy 2.txt"). One home for all of them:
// the tree edits, the file services and the document services call these.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks/model/errors.h"

namespace ks::model {

// FileNameEmpty, or FileNameContainsSlash for a "/" anywhere; the length is not tested here.
Result<void> validate_file_name(std::string_view name);
// PathContainsEmptyFileName for an empty text or one holding "//".
Result<void> validate_path(std::string_view path);
// The pieces between "/" characters, in order, without empty ones; nothing is trimmed.
std::vector<std::string_view> path_components(std::string_view path);
inline std::vector<std::string_view> split_path(std::string_view path) {
  return path_components(path);
}

struct NameComponents {
  std::string stem;
  // 1 for a " copy" suffix, n for " copy n" (n > 1, no sign, no leading zero).
  std::optional<std::uint64_t> copy;
  std::optional<std::string> extension;
  bool operator==(const NameComponents&) const = default;
};

// The extension is the text after the last "." when it holds a letter and no white space;
// without `with_extension` (folders, attachments folders) the whole name is the stem.
NameComponents parse_name_components(std::string_view name, bool with_extension = true);
// The stem and its copy part, without number or extension.
std::string render_stem(const NameComponents& c);
// Stem, copy part, " n" when n > 1, then "." and the extension; n = 1 gives the parsed name.
std::string render_name_components(const NameComponents& c, std::uint64_t n);

}  // namespace ks::model
