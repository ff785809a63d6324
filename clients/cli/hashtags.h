#pragma once
// The hashtags of a note's text, as migrate-from reads them to choose a note's folder.
#include <string>
#include <string_view>
#include <vector>

namespace kestrelle {

// In order of appearance, repeats kept, without their "#" and lower-cased by the full Unicode
// rules. A "#" opens a tag at the start of the text or after white space (Unicode White_Space);
// white space, "," and "." close it, and so does a "#" (which then opens nothing); any other
// character belongs to the tag. Empty tags are dropped, so "# Title" gives none.
//   "Day one #Travel #travel/2024, beach"  ->  {"travel", "travel/2024"}
// `text` must be valid UTF-8 (the caller decodes lossily first).
std::vector<std::string> extract_hashtags(std::string_view text);

// The longest tag in bytes (the last of those equally long), or "/" when there is none.
std::string destination_of_tags(const std::vector<std::string>& tags);

}  // namespace kestrelle
