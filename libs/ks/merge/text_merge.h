#pragma once
// Three-way merge of plain text and Markdown: what each side changed in the base is found word
// by word, the local edits are applied, then the remote ones moved over them; a remote edit
// that overlaps a local one is dropped, so the local side wins conflicts. Always has a result.
#include <string>
#include <string_view>

namespace ks::merge {

// The merge of three valid UTF-8 texts.
std::string text_merge(std::string_view base, std::string_view local, std::string_view remote);

}  // namespace ks::merge
