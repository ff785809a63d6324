#pragma once
// The characters the fuzzy matcher works on. A text is matched as a sequence of user-perceived
// characters: each extended grapheme cluster counts as one character, represented by its first
// code point, so that "e" followed by a combining accent is one "e" and matched positions count
// what a reader sees. Each character has a class, which decides the bonuses of the scoring.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ks::search {

// Order matters: every class after kNonWord starts a word when it follows a boundary.
enum class CharClass : std::uint8_t {
  kWhite,
  kNonWord,
  kDelimiter,
  kLower,
  kUpper,
  kLetter,
  kNumber,
};

// The class of `c`; `delimiters` are the configuration's word boundaries inside a text.
CharClass char_class(char32_t c, std::u32string_view delimiters);

// The simple lower-case mapping of one code point.
char32_t fold_case(char32_t c);

// `c` without its diacritics when it is a letter with a canonical decomposition (or one of the
// few letters with a stroke that has none): "é" -> "e", "ø" -> "o". Other characters unchanged.
char32_t normalize_char(char32_t c);

// A text as the matcher holds it: plain bytes when every character is one ASCII byte (the common
// case for paths, four times smaller and faster to scan), otherwise one code point per grapheme
// cluster.
struct Haystack {
  std::variant<std::string, std::u32string> chars;

  bool ascii() const { return chars.index() == 0; }
  std::size_t size() const {
    return std::visit([](const auto& s) { return s.size(); }, chars);
  }
};

// Splits valid or invalid UTF-8 into its characters (invalid bytes become U+FFFD each).
Haystack make_haystack(std::string_view utf8);

// The code point that stands for the grapheme cluster utf8[begin, end): its first code point
// composed with the marks that follow it where Unicode has a composed form, so that "e" with a
// combining acute and the precomposed "é" are one character.
char32_t cluster_char(std::string_view utf8, std::size_t begin, std::size_t end);

// The byte offset in `utf8` at which each grapheme cluster begins, plus the text's length at the
// end: cluster i spans [out[i], out[i + 1]).
std::vector<std::size_t> grapheme_starts(std::string_view utf8);

// The grapheme cluster boundary at or before (floor) or at or after (ceil) byte `offset` of
// valid UTF-8; looks only at the text near the offset.
std::size_t grapheme_floor(std::string_view utf8, std::size_t offset);
std::size_t grapheme_ceil(std::string_view utf8, std::size_t offset);

}  // namespace ks::search
