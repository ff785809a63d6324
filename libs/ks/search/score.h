#pragma once
// Scoring one needle against one text, in the way users know from fzf: a match earns points per
// character, more where a word starts (after white space, after a delimiter, at a camelCase hump
// or a digit) and along a run of consecutive characters; a gap costs a little to open and less to
// extend. The fuzzy kind finds the best-scoring placement with the dynamic program of fzf's
// second algorithm; the exact kinds score the one placement they allow.
//
//   MatcherConfig config;                       // delimiters "/,:;|", case folded, normalised
//   Needle n = make_needle(U"nts", config, false, true);
//   auto hit = fuzzy_match(config, haystack, n, /*with_positions=*/true);   // hit->score
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks/search/chars.h"

namespace ks::search {

inline constexpr int kScoreMatch = 16;
inline constexpr int kScoreGapStart = -3;
inline constexpr int kScoreGapExtension = -1;
inline constexpr int kBonusBoundary = kScoreMatch / 2;
inline constexpr int kBonusNonWord = kScoreMatch / 2;
inline constexpr int kBonusCamel123 = kBonusBoundary + kScoreGapExtension;
inline constexpr int kBonusConsecutive = -(kScoreGapStart + kScoreGapExtension);
inline constexpr int kBonusFirstCharMultiplier = 2;
inline constexpr int kBonusBoundaryWhite = kBonusBoundary + 2;
inline constexpr int kBonusBoundaryDelimiter = kBonusBoundary + 1;

struct MatcherConfig {
  std::u32string delimiters = U"/,:;|";
  bool ignore_case = true;  // lets a needle without upper case match either case
  bool normalize = true;    // lets a plain letter match its accented forms
  // The class the first character counts as following: white space, so a match at the very
  // start earns the largest boundary bonus. Characters skipped before the first match cost
  // nothing: there is no preference for matches near the start beyond that bonus.
  CharClass initial_class = CharClass::kWhite;
};

// One needle as the scoring compares it: already folded and normalised as its flags ask.
struct Needle {
  std::u32string chars;
  bool case_sensitive = false;
  bool normalize = true;
};

// The needle for `text`: case-sensitive when `smart_case` and it holds an upper-case letter (or
// when the configuration does not fold case); normalised unless it holds a character that
// normalisation would change (or the configuration does not normalise).
Needle make_needle(std::u32string_view text, const MatcherConfig& config, bool smart_case,
                   bool smart_normalize);

struct MatchScore {
  int score = 0;
  std::vector<std::uint32_t> positions;  // ascending character indices, when asked for
};

// The best fuzzy placement of every needle character in order, or nothing.
std::optional<MatchScore> fuzzy_match(const MatcherConfig& config, const Haystack& text,
                                      const Needle& needle, bool with_positions);

enum class ExactKind : std::uint8_t { kSubstring, kPrefix, kPostfix, kEqual };

// The needle as a contiguous run: anywhere (the placement whose first character has the largest
// bonus, the leftmost among those), at the start, at the end, or as the whole text. Leading
// white space of the text is skipped for a prefix, trailing for a postfix, both for equality,
// unless the needle itself begins (ends) with white space.
std::optional<MatchScore> exact_match(const MatcherConfig& config, const Haystack& text,
                                      const Needle& needle, ExactKind kind, bool with_positions);

}  // namespace ks::search
