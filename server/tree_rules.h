#pragma once
// The tree rules a metadata upsert must keep, checked on the files the signer can see after the
// upsert: the same checks the client runs before it pushes, so a client that skipped them (or
// raced another device) is answered with the rule it broke.
#include <optional>

#include "file_view.h"
#include "ks/model/public_key.h"
#include "ks/model/validation_failure.h"

namespace server {

// The first broken rule among the files that concern `signer`, if any.
std::optional<ks::ValidationFailure> check_tree_rules(const FileView& view,
                                                      const ks::model::PublicKey& signer);

}  // namespace server
