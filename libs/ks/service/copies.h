#pragma once
// Names the core picks on its own for copies: "x.md" duplicated is "x copy.md", then
// "x copy 2.md", and a name that already carries a copy count continues it ("x copy 2.md" ->
// "x copy 3.md"). Pure text rules; comparisons are byte for byte and case-sensitive.
//
//   auto c = parse_name_components("plan copy.md");          // {"plan", 1, "md"}
//   next_free_copy_name(c, siblings);                        // "plan copy 2.md" unless taken
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ks/model/names.h"
#include "ks/tree/file.h"

namespace ks::service {

using model::NameComponents;
using model::render_name_components;
using model::render_stem;

// Extension split, then the copy suffix of what stands before the extension. A name whose only
// "." is its first character (".bashrc") has no extension: it is a hidden name, not an empty
// stem with an extension.
NameComponents parse_name_components(std::string_view name);
// The copy suffix of the whole name; no extension (folders, attachments folders).
NameComponents parse_name_components_without_extension(std::string_view name);

// The name whose copy count is the existing one (0 when absent) plus `n`, wrapping like any
// unsigned 64-bit sum; the extension stays last.
std::string name_with_copy_number(const NameComponents& components, std::uint64_t n);

// The first of name_with_copy_number(components, 1), (components, 2), ... that no sibling is
// named. The duplicated file itself may be among the siblings: every candidate counts higher.
std::string next_free_copy_name(const NameComponents& components,
                                const std::vector<tree::File>& siblings);

}  // namespace ks::service
