/*
 * Checks names and paths, splits paths, and takes a file name apart into stem, copy number and
 * extension. Parsing works from the right, extension first and then the copy mark, and rendering
 * appends the parts in the opposite order. The validators report errors, while splitting and
 * parsing accept any text.
 */
#include "ks/model/names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

namespace ks::model {

Result<void> validate_file_name(std::string_view name) {
  if (name.empty()) return fail(KsErrTag::FileNameEmpty);
  if (name.find('/') != std::string_view::npos) return fail(KsErrTag::FileNameContainsSlash);
  return {};
}

Result<void> validate_path(std::string_view path) {
  // A single slash at either end passes: "/a/" is valid, "a//b" is not.
  if (path.empty() || path.find("//") != std::string_view::npos)
    return fail(KsErrTag::PathContainsEmptyFileName);
  return {};
}

// The results point into `path`, which must outlive them. Empty parts are dropped, so "/a/b/"
// gives "a" and "b".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace {

// A letter and no white space, by Unicode's properties; invalid UTF-8 counts as neither.
bool is_extension(std::string_view text) {
  bool letter = false;
  std::int32_t i = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) continue;
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) letter = true;
  }
  return letter;
}

std::optional<std::uint64_t> copy_number(std::string_view digits) {
  // Only numbers that render_stem would write back alike are taken: "02", "1" and values beyond 64
  // bits stay part of the stem.
  if (digits.empty() || digits[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || p != digits.data() + digits.size() || v < 2) return std::nullopt;
  return v;
}

}  // namespace

NameComponents parse_name_components(std::string_view name, bool with_extension) {
  NameComponents c;
  std::string_view rest = name;
  if (with_extension) {
    // Only the last dot counts: "a.tar.gz" has extension "gz", while "v1.2" has none, as "2" holds
    // no letter.
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && is_extension(name.substr(dot + 1))) {
      c.extension = std::string(name.substr(dot + 1));
      rest = name.substr(0, dot);
    }
  }
  constexpr std::string_view kCopy = " copy";
  if (rest.ends_with(kCopy)) {
    c.copy = 1;
    rest.remove_suffix(kCopy.size());
  } else if (auto at = rest.rfind(" copy "); at != std::string_view::npos) {
    if (auto n = copy_number(rest.substr(at + 6))) {
      c.copy = n;
      rest = rest.substr(0, at);
    }
  }
  c.stem = std::string(rest);
  return c;
}

std::string render_stem(const NameComponents& c) {
  std::string out = c.stem;
  if (c.copy == 1u) {
    out += " copy";
  } else if (c.copy) {
    out += " copy " + std::to_string(*c.copy);
  }
  return out;
}

std::string render_name_components(const NameComponents& c, std::uint64_t n) {
  std::string out = render_stem(c);
  // With n = 3, "notes copy 2.md" becomes "notes copy 2 3.md"; 0 and 1 add nothing.
  if (n > 1) out += " " + std::to_string(n);
  if (c.extension) out += "." + *c.extension;
  return out;
}

}  // namespace ks::model
