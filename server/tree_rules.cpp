#include "tree_rules.h"

#include "ks/tree/validate.h"

namespace server {

namespace m = ks::model;
using ks::api::UpsertError;

SignerTree::SignerTree(const MetaTable& stored, const m::PublicKey& signer) : stored_(&stored) {
  FileView view(stored);
  for (const auto& id : stored.keys()) {
    if (!concerns(view, id, signer)) continue;
    ids_.push_back(id);
    members_.insert(id);
  }
}

const m::SignedMeta* SignerTree::maybe_find(const base::Uuid& id) const {
  return members_.contains(id) ? stored_->get(id) : nullptr;
}

std::optional<UpsertError> check_tree_rules(const MetaTable& stored,
                                            std::vector<m::SignedMeta> changes,
                                            const m::PublicKey& signer) {
  const SignerTree tree(stored, signer);
  auto valid = ks::tree::validate_changes(tree, std::move(changes), signer);
  if (valid) return std::nullopt;
  const ks::KsErrKind& kind = valid.error().kind();
  if (const ks::ValidationFailure* failure = kind.validation_failure()) {
    return UpsertError::validation(*failure);
  }
  switch (kind.tag()) {
    case ks::KsErrTag::InsufficientPermission:
      return UpsertError::NotPermissioned;
    case ks::KsErrTag::RootModificationInvalid:
      return UpsertError::RootModificationInvalid;
    default:
      // A file whose parent chain cannot be followed, or anything else the rules cannot judge.
      return UpsertError::DiffMalformed;
  }
}

}  // namespace server
