/*
 * Gathers the tree helpers that need no template: hashing and collecting content versions, reading
 * one version's grants, and filtering a walk's children.
 */
#include "ks/tree/tree.h"

#include "ks/model/meta_builders.h"

namespace ks::tree {

std::size_t DocumentKeyHash::operator()(const DocumentKey& k) const noexcept {
  // The id is random already; the HMAC's leading bytes mix in the version.
  std::size_t h = UuidHasher{}(k.id);
  std::uint64_t m = 0;
  // Byte 0 ends up lowest whatever the machine's byte order: bytes 1, 2 and six zeros give 0x0201.
  for (int i = 7; i >= 0; --i) m = (m << 8) | k.hmac[static_cast<std::size_t>(i)];
  return h ^ (static_cast<std::size_t>(m) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void add_document_versions(const std::vector<const model::SignedMeta*>& files,
                           DocumentKeySet& keys) {
  for (const model::SignedMeta* f : files) {
    const auto& hmac = meta_doc_hmac(meta_of(*f));
    if (hmac) keys.insert(DocumentKey{signed_id(*f), *hmac});
  }
}

std::unordered_map<model::PublicKey, std::pair<model::UserAccessMode, bool>> user_access_map(
    const model::SignedMeta* meta) {
  if (!meta) return {};
  return model::grants_by_grantee(meta_of(*meta));
}

void keep_new_descendants(std::vector<base::Uuid>& children, const base::Uuid& start,
                          const IdSet& collected) {
  // The root is its own parent, so it can turn up among its own children. `collected` is only read
  // here, so an id repeated within `children` stays repeated.
  std::erase_if(children, [&](const base::Uuid& c) { return c == start || collected.contains(c); });
}

}  // namespace ks::tree
