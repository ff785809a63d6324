#pragma once
// What a document holds, told by its name's extension alone; the merges of each kind
// (ks/merge/dispatcher.h) are chosen by it.
#include <array>
#include <cstdint>
#include <string_view>

namespace ks::model {

enum class DocumentKind : std::uint8_t { Text, Drawing, Chat, Json, Other };
constexpr auto enum_names(DocumentKind) {
  return std::array<std::string_view, 5>{"Text", "Drawing", "Chat", "Json", "Other"};
}

// The extension is what follows the last '.', case-sensitively: "md" and "txt" are Text, "svg"
// Drawing, "chat" Chat, "json" Json, anything else Other. A name without '.' is all extension
// (a file named "md" is Text); a name ending in '.' has an empty one.
DocumentKind document_kind_from_name(std::string_view name);

}  // namespace ks::model
