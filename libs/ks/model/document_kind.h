#pragma once
// What a document holds, told by its name's extension alone, and the three-way merge of its
// versions by that kind. The merge favours the local version where the two sides conflict, so
// the order of the arguments matters.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"

namespace ks::model {

enum class DocumentKind : std::uint8_t { Text, Drawing, Chat, Json, Other };
constexpr auto enum_names(DocumentKind) {
  return std::array<std::string_view, 5>{"Text", "Drawing", "Chat", "Json", "Other"};
}

// The extension is what follows the last '.', case-sensitively: "md" and "txt" are Text, "svg"
// Drawing, "chat" Chat, "json" Json, anything else Other. A name without '.' is all extension
// (a file named "md" is Text); a name ending in '.' has an empty one.
DocumentKind document_kind_from_name(std::string_view name);

// The merged bytes, or nothing when the versions cannot be merged (always for Other). No
// shortcut for equal versions: callers compare first where they want to skip the merge.
std::optional<base::Bytes> merge_documents(DocumentKind kind, base::ByteView base,
                                           base::ByteView local, base::ByteView remote);

}  // namespace ks::model
