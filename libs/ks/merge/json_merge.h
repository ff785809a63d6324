#pragma once
// Three-way merge of JSON documents: objects key by key, arrays element by element over a diff
// of each side against the base, scalars whole. A deletion on one side beats an edit on the
// other; of two different edits of one place the local one wins.
#include <optional>

#include "base/bytes.h"
#include "ks/encoding/json_value.h"

namespace ks::merge {

// The merged document, or nothing when a version that must be read is not one complete JSON
// text. Byte-identical versions are settled before anything is parsed: local when remote
// equals the base or local, remote when local equals the base. Otherwise the result is
// written in the pretty form (two spaces a level), with a final line feed when local has one.
std::optional<base::Bytes> json_merge(base::ByteView base, base::ByteView local,
                                      base::ByteView remote);

// The merge of two present values over an optional base; local and remote are taken over.
encoding::JsonValue merge_json_value(const encoding::JsonValue* base, encoding::JsonValue&& local,
                                     encoding::JsonValue&& remote);

}  // namespace ks::merge
