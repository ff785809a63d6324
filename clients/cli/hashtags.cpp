/*
 * Scans a note's text once, one UTF-8 character at a time, to collect its hashtags, then picks
 * from them the one that names a destination. The scan's state is the tag being read, if one is
 * open, and the character before the current one.
 */
#include "cli/hashtags.h"

#include <optional>

#include "ks/model/username.h"

namespace kestrelle {
namespace {

bool is_tag_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The character at `i` of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> hashtag_char_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // The mask keeps the lead byte's payload bits. For "é" (C3 A9) n is 2, the mask 0x1F leaves 3,
  // and the next byte makes it (3 << 6) | 0x29 = 0xE9.
  char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

}  // namespace

std::vector<std::string> extract_hashtags(std::string_view text) {
  std::vector<std::string> tags;
  std::optional<std::string> open;
  std::optional<char32_t> previous;
  auto close = [&] {
    // The tag is lower-cased whole, since a capital sigma's lower case depends on whether it ends
    // the word.
    if (open && !open->empty()) tags.push_back(ks::model::lower_username(*open));
    open.reset();
  };
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = hashtag_char_at(text, i);
    if (!open) {
      if (c == '#' && (!previous || is_tag_white_space(*previous))) open.emplace();
    } else if (is_tag_white_space(c) || c == ',' || c == '.' || c == '#') {
      close();
    } else {
      open->append(text.substr(i, n));
    }
    // Recorded for closing characters too: in "#a #b" the space closes "a" and then lets the next
    // "#" open.
    previous = c;
    i += n;
  }
  close();
  return tags;
}

std::string destination_of_tags(const std::vector<std::string>& tags) {
  const std::string* best = nullptr;
  for (const auto& t : tags)
    if (!best || t.size() >= best->size()) best = &t;
  return best ? *best : std::string("/");
}

}  // namespace kestrelle
