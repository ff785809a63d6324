/*
 * Picks a copy's name by counting up from the parsed copy count until no sibling has the rendered
 * name.
 */
#include "ks/service/copies.h"

#include <algorithm>

namespace ks::service {

NameComponents parse_name_components(std::string_view name) {
  // rfind is 0 only when the last dot comes first, as in ".bashrc"; ".config.md" gives 7 and is
  // split.
  return model::parse_name_components(name, name.rfind('.') != 0);
}

NameComponents parse_name_components_without_extension(std::string_view name) {
  return model::parse_name_components(name, false);
}

std::string name_with_copy_number(const NameComponents& components, std::uint64_t n) {
  NameComponents c = components;
  c.copy = c.copy.value_or(0) + n;
  return render_name_components(c, 1);
}

std::string next_free_copy_name(const NameComponents& components,
                                const std::vector<tree::File>& siblings) {
  // Needs no upper limit, since the finite siblings run out.
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = name_with_copy_number(components, n);
    const bool taken = std::any_of(siblings.begin(), siblings.end(),
                                   [&](const tree::File& f) { return f.name == candidate; });
    if (!taken) return candidate;
  }
}

}  // namespace ks::service
