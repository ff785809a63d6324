#pragma once
// Three-way merge of plain text and Markdown: what each side changed in the base is found word
// by word, the local edits are applied, then the remote ones moved over them; a remote edit
// that overlaps a local one is dropped, so the local side wins conflicts. Always has a result.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ks/merge/text_diff.h"

namespace ks::merge {

// The merge of three valid UTF-8 texts.
std::string text_merge(std::string_view base, std::string_view local, std::string_view remote);

// The remote edits as the merge queues them: a remote edit that overlaps a local one and puts
// whole lines beside the words it replaces within one line is cut at its line breaks, into the
// part that stands in for those words (dropped with the overlap) and the lines, kept as an
// insertion beside them. Where it replaced the whole line, none of its lines can be told to
// stand in for it, and all are kept below the local replacement. Lines the local edit there put
// in as well are not put in twice.
// `bounds` are the cluster boundaries of `base`; both lists are as text_diff gives them.
std::vector<TextEdit> keep_remote_lines(std::string_view base,
                                        std::span<const std::uint32_t> bounds,
                                        std::span<const TextEdit> local,
                                        std::vector<TextEdit> remote);

}  // namespace ks::merge
