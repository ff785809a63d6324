#include "tree_rules.h"

namespace server {

using ks::ValidationFailure;
namespace m = ks::model;

std::optional<ValidationFailure> check_tree_rules(const FileView& view,
                                                  const m::PublicKey& signer) {
  for (const auto& [id, signed_meta] : view.staged()) {
    const auto& meta = m::meta_of(signed_meta);
    if (m::is_root(meta)) continue;
    const m::SignedMeta* parent = view.maybe_find(m::meta_parent(meta));
    if (!parent) {
      // A grantee does not hold the folders above a share; the owner holds everything.
      if (m::meta_owner(meta) == signer) return ValidationFailure::orphan(id);
      continue;
    }
    const auto& parent_meta = m::meta_of(*parent);
    if (!m::is_folder(m::meta_file_type(parent_meta))) {
      return ValidationFailure::non_folder_with_children(m::meta_parent(meta));
    }
    if (m::meta_owner(parent_meta) != m::meta_owner(meta)) {
      return ValidationFailure::file_with_different_owner_parent(id);
    }
    // A walk up from a moved file must reach a root without coming back.
    m::IdSet seen{id};
    const m::SignedMeta* at = parent;
    while (at) {
      const auto& a = m::meta_of(*at);
      if (!seen.insert(m::meta_id(a)).second) {
        return ValidationFailure::cycle(ValidationFailure::IdSet(seen.begin(), seen.end()));
      }
      if (m::is_root(a)) break;
      at = view.maybe_find(m::meta_parent(a));
    }
  }
  return std::nullopt;
}

}  // namespace server
