#pragma once
// The write of `write --base` and of `edit`: new content over a document, merged with whatever
// was stored since the caller's own last read or write of it.
#include <expected>

#include "base/bytes.h"
#include "base/uuid.h"
#include "cli/cli_error.h"
#include "ks/core/ks.h"

namespace kestrelle {

// Writes `input` over the document `id`, taking `base` (the bytes the caller last read or wrote)
// as the base of the merge; true when a three-way merge took place. When the versions cannot be
// merged: "{name} changed since it was read and the changes can't be merged; nothing was
// written, read it again and redo the edit". Writes nothing to standard output or error.
std::expected<bool, CliError> write_with_base(const ks::core::Ks& core, const base::Uuid& id,
                                              base::ByteView base, base::ByteView input);

}  // namespace kestrelle
